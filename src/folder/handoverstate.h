// The hand-over state of -a with -z: "<name>.handover" beside the log,
// the number past every name used also in "<name>.handover.last".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "diagtap.h"
#include "folder/owed.h"

// Room for the state's text: its numbers and every owed piece.
constexpr size_t kStateTextSize = 640;

// The state file's contents: "next N running R last L group G S owed A B
// ...", the parts after R missing in files of earlier versions, the group
// (the running hand-over's process group and when its leader started)
// there only while a hand-over runs.
struct StateText {
  int Next = -1;
  int Running = -1;
  int Last = 0;
  int Group = 0;
  unsigned long long GroupStart = 0;
  int Owed[OwedPieces::kMax] = {};
  int OwedCount = 0;
};

constexpr size_t kStatePathSize = kPathSize + 16;
constexpr size_t kCopyPathSize = kPathSize + 32;

// The state file's name; false when there is none (no -a, no -z, a stream
// log) or it does not fit.
bool StatePathOf(const Settings& Options, char (&Path)[kStatePathSize]);
// The copy of the number: "<state>.last", "last N".
bool CopyPathOf(const char* StatePath, char (&Path)[kCopyPathSize]);
// A number kept in a file: read, not there, or there and unusable
// (damaged, not a file, another user's).
struct KeptNumber {
  enum { kRead, kMissing, kLost } How;
  int Number;
};
// The number kept in the copy of state StatePath.
KeptNumber ReadCopy(const char* StatePath);
// The state and its copy as a start found them, read once.
struct KeptState {
  // kNone: no state is kept (no -a, no -z, a stream log). kRead: Text
  // holds it. kLost: there but unusable (damaged, empty, not a file);
  // kForeign: another user's, whatever it is.
  enum class How { kNone, kRead, kMissing, kLost, kForeign } State;
  StateText Text;
  KeptNumber Copy;
};
KeptState ReadKeptState(const Settings& Options);

// Whether something of another user's, of any kind, is at Name in the
// log's folder: judged by its owner, not by what opening it would say (a
// socket or a file its owner closed to everyone is no state of ours
// either). Its status in *Node.
bool AnotherUsers(const char* Name, struct stat* Node);
bool AnotherUsers(const char* Name);
// Writes Length bytes of Text to Path, whole on the disk before it takes
// the name; 0, or the error number.
int ReplaceDurably(const char* Path, const char* Text, size_t Length);

// With -a and -z: whether another user's object at the hand-over state's
// name, or its copy's, keeps the program from ever replacing it (a folder,
// or anything in a sticky folder that is not the program's user's), its
// name then in Blocked: a run would go without a state.
bool StateNameBlocked(const Settings& Options, char (&Blocked)[kPathSize]);

// The highest number past every name used that a state set aside as
// unreadable ("<state>.bad", ".bad1" to ".bad9") still shows; -1 for none.
int SetAsideNumber(const char* StatePath);
// Removes the temporary files that saving the state or its copy left when
// a kill cut it short ("<state>.new" or "<state>.last.new" and six
// letters), when they are the program's user's regular files.
void RemoveStaleTemporaries(const char* StatePath);
