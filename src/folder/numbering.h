// Where a start with -a numbers its pieces from: past every name used, as
// every source that survives shows it.
#pragma once

#include "diagtap.h"
#include "folder/handoverstate.h"

// With -a, the number this start's first piece takes at least (the claim
// of the log counts the folder's pieces too); 0 without -a. With -z the
// state and its copy, a state set aside, the folder's pieces and the
// journal's last piece (JournalPast, -1 for none) are each a source (the
// state and its copy as Kept found them), and
// the highest is taken. -1, said, when the start is refused: the state or
// its copy is there but lost (damaged, not a file, another user's) and
// neither was read, so nothing known to be current says where numbering
// stands.
int NumberFromEverySource(const Settings& Options, const KeptState& Kept,
                          int JournalPast);
