// The paths a user named (the log and its folder, the journal, the request
// file, the tap's folder), resolved one name at a time: a link is followed
// only when no other user could have made it or changed it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "diagtap.h"
#include "otherusers.h"

enum class NamedOpen { kOpened, kFailed, kRefused };

// Where a walk ended: the folder that holds the last name (a descriptor of
// its own, for the *at calls) and that name, which is no link.
struct WalkEnd {
  int Folder = -1;
  char Name[kPathSize] = "";
  // The last name came from a link: nothing is made there, and with
  // ThroughLink only a regular file is written.
  bool ThroughLink = false;
  // The last name is a link of /proc to an open file (as /dev/stdout
  // leads to): one of the program's own descriptors, opened as it is.
  bool OwnDescriptor = false;
  // The first folder on the way whose names another user controls (see
  // OthersControl), as the walk reached it; empty when there is none. What
  // the program opened there is its own, but a name given to someone else
  // may lead elsewhere by the time they use it.
  char Controlled[kPathSize] = "";
  // Folder's path as the walk reached it, for messages.
  char Where[kPathSize] = "";
};

// Walks Path (from the directory Start, or from / when it starts with
// "/") up to its last name, following links, the last one's too, one hop
// at a time. A link is followed only when the program's user or root owns
// it, it has one name, and it sits in a folder whose names no other user
// controls. Every folder looked in is judged (End->Controlled). kOpened fills
// *End (whose Folder the caller closes); kRefused has been told on the console
// with Shown when Tell; kFailed leaves the error number in *Error.
NamedOpen WalkPath(int Start, const char* Path, const char* Shown, bool Tell,
                   WalkEnd* End, int* Error);

// Opens the directory Path names, walked as WalkPath does, for reading
// (so that it can be listed and synced). The same results; *Fd on kOpened,
// and in Controlled (when not null) the first folder on the way, that one
// included, whose names another user controls, or "".
NamedOpen OpenDirectoryNamed(const char* Directory, const char* Shown, int* Fd,
                             int* Error, char (*Controlled)[kPathSize]);
