// Numbering across runs: the number past every name used, from every
// source that survives, so that a store never gets other bytes under a
// name it already holds.
#include "folder/numbering.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "folder/handoverstate.h"
#include "folder/logfile.h"
#include "shown.h"

namespace {

void ReportLost(int Highest, const char* StatePath) {
  char Copy[kCopyPathSize];
  if (!CopyPathOf(StatePath, Copy)) Copy[0] = '\0';
  char Last[kNumberedNameSize];
  if (Highest > 0 && FormNumberedName(Last, Highest - 1)) {
    printf(
        "Hand-over state of %s lost; the last piece any source shows is %s: to number on after it, echo 'last %d' > %s (numbering from 00 again would give the store's names to other bytes) \n",
        Shown(gLogOutputFile).Text, Shown(Last).Text, Highest,
        Shown(Copy).Text);
  } else {
    printf(
        "Hand-over state of %s lost and no source shows its last piece: write the number to go on from, echo 'last N' > %s (numbering from 00 again would give the store's names to other bytes) \n",
        Shown(gLogOutputFile).Text, Shown(Copy).Text);
  }
  (void)fflush(stdout);
}

}  // namespace

int NumberFromEverySource(const Settings& Options, int JournalPast) {
  if (!Options.AppendRuns) return 0;
  int Highest = std::max(JournalPast, PastHighestPiece());
  char State[kStatePathSize];
  if (!StatePathOf(Options, State)) return std::max(Highest, 0);
  RemoveStaleTemporaries(State);
  bool Lost = false;
  bool Current = false;
  char Text[kStateTextSize];
  StateText Parsed;
  const ssize_t Size = ReadState(State, Text);
  const int ReadErrno = errno;
  if (Size > 0 && ParseState(Text, Parsed)) {
    Current = true;
    Highest = std::max(Highest, Parsed.Last);
  } else if (Size >= 0 || ReadErrno != ENOENT) {
    Lost = true;
  }
  const KeptNumber Copy = ReadCopy(State);
  if (Copy.How == KeptNumber::kRead) {
    Current = true;
    Highest = std::max(Highest, Copy.Number);
  } else if (Copy.How == KeptNumber::kLost) {
    Lost = true;
  }
  Highest = std::max(Highest, SetAsideNumber(State));
  // Pieces in the folder say nothing of those a hand-over moved away, and
  // a journal need not have been kept by every run.
  if (Lost && !Current) {
    ReportLost(Highest, State);
    return -1;
  }
  return std::max(Highest, 0);
}
