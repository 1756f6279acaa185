// The hand-over state of -a with -z: its file and the copy of its
// number, read and written whole, and the temporary names their saving
// uses.
#include "folder/handoverstate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "folder/folder.h"
#include "folder/logfile.h"

namespace {

// At moves only on a match, so a caller can test for an optional word and, when it is absent, test
// for the next one from the same place.
bool ReadWord(const char*& At, const char* Word) {
  const size_t Len = strlen(Word);
  if (strncmp(At, Word, Len) != 0) return false;
  At += Len;
  return true;
}

// A number of at least Min after one space.
bool ReadNumber(const char*& At, long Min, int* Out) {
  if (*At != ' ') return false;
  ++At;
  // strtol would itself skip more blanks and take a plus sign; this check holds the format to one
  // space and then a digit or a minus.
  if ((*At < '0' || *At > '9') && *At != '-') return false;
  char* End = nullptr;
  errno = 0;
  const long Value = strtol(At, &End, 10);
  // A lone minus leaves End at At. Out is written only after these tests, so a refused number
  // leaves the caller's value as it was.
  if (errno != 0 || End == At || Value < Min || Value > INT_MAX) return false;
  *Out = static_cast<int>(Value);
  At = End;
  return true;
}

// Reads the file Name of the log's folder into Text, terminated; -1 with
// errno when it cannot be opened (EPERM for anything of another user's:
// another user's state could make a run hand over what it names), else
// the bytes read.
template <size_t N>
ssize_t ReadOwn(const char* Name, char (&Text)[N]) {
  Text[0] = '\0';
  if (AnotherUsers(Name)) {
    errno = EPERM;
    return -1;
  }
  const int Fd = TheLogFolder().OpenOwn(Name, O_RDONLY);
  if (Fd < 0) return -1;
  // One byte is kept back for the terminator, so the text can be searched as a string whatever the
  // file holds.
  const ssize_t Size = read(Fd, Text, N - 1);
  (void)close(Fd);
  Text[Size > 0 ? Size : 0] = '\0';
  // A failed read counts as an empty file, not as -1: the file exists, so callers must see it as
  // lost and not as missing.
  return Size < 0 ? 0 : Size;
}

}  // namespace

namespace {

// For "next 7 running 6 last 9 group 4321 88123 owed 2 4" and a newline, Next is 7, Running 6,
// Last 9, Group 4321, GroupStart 88123 and Owed holds 2 and 4. The optional parts must keep the
// order SaveState writes them in. Out may be partly filled when this returns false, so it counts
// only on true.
bool ParseState(const char* Text, StateText& Out) {
  const char* At = Text;
  if (!ReadWord(At, "next") || !ReadNumber(At, 0, &Out.Next) ||
      !ReadWord(At, " running") || !ReadNumber(At, -1, &Out.Running)) {
    return false;
  }
  if (ReadWord(At, " last") && !ReadNumber(At, 0, &Out.Last)) return false;
  if (ReadWord(At, " group")) {
    char* End = nullptr;
    // The least group is 2, since kill on a negated 1 means every process it may signal. The digit
    // test is needed because strtoull accepts a minus and wraps the value.
    if (!ReadNumber(At, 2, &Out.Group) || *At != ' ' || At[1] < '0' ||
        At[1] > '9') {
      return false;
    }
    errno = 0;
    Out.GroupStart = strtoull(At + 1, &End, 10);
    if (errno != 0) return false;
    At = End;
  }
  if (ReadWord(At, " owed")) {
    while (*At == ' ') {
      // The count is tested before the number is read, so a list that is too long is refused whole
      // and never written past the array.
      if (Out.OwedCount == OwedPieces::kMax ||
          !ReadNumber(At, 0, &Out.Owed[Out.OwedCount])) {
        return false;
      }
      ++Out.OwedCount;
    }
  }
  // The newline is the end mark: a text cut short or with anything after it is refused.
  return strcmp(At, "\n") == 0;
}

}  // namespace

// A link is judged by its own owner, not its target's. A name that cannot be looked up gives
// false, which leaves the open in ReadOwn to report why.
bool AnotherUsers(const char* Name, struct stat* Node) {
  return fstatat(TheLogFolder().Fd(), Name, Node, AT_SYMLINK_NOFOLLOW) == 0 &&
         Node->st_uid != geteuid();
}
bool AnotherUsers(const char* Name) {
  struct stat Node = {};
  return AnotherUsers(Name, &Node);
}

bool StatePathOf(const Settings& Options, char (&Path)[kStatePathSize]) {
  if (Options.HandOverProgram[0] == '\0' || !Options.AppendRuns ||
      LogIsStream()) {
    return false;
  }
  const int Made =
      snprintf(Path, kStatePathSize, "%s.handover", gLogOutputName);
  return Made > 0 && static_cast<size_t>(Made) < kStatePathSize;
}

KeptState ReadKeptState(const Settings& Options) {
  KeptState Kept = {KeptState::How::kNone, {}, {KeptNumber::kMissing, -1}};
  char Path[kStatePathSize];
  if (!StatePathOf(Options, Path)) return Kept;
  char Text[kStateTextSize];
  const ssize_t Size = ReadOwn(NameInFolder(Path), Text);
  const int ReadErrno = errno;
  if (Size > 0 && ParseState(Text, Kept.Text)) {
    Kept.State = KeptState::How::kRead;
  } else if (Size < 0 && ReadErrno == ENOENT) {
    Kept.State = KeptState::How::kMissing;
  } else if (Size < 0 && ReadErrno == EPERM) {
    Kept.State = KeptState::How::kForeign;
  } else {
    // The file is there but empty, unreadable or malformed, or its open failed for another reason.
    // HandOvers answers this by handing every piece over again.
    Kept.State = KeptState::How::kLost;
  }
  // Read whatever became of the state: a missing state with a copy beside it was lost, while both
  // missing means a first run.
  Kept.Copy = ReadCopy(Path);
  return Kept;
}

bool CopyPathOf(const char* StatePath, char (&Path)[kCopyPathSize]) {
  const int Made = snprintf(Path, kCopyPathSize, "%s.last", StatePath);
  return Made > 0 && static_cast<size_t>(Made) < kCopyPathSize;
}

KeptNumber ReadCopy(const char* StatePath) {
  char Path[kCopyPathSize];
  char Text[32] = {};
  if (!CopyPathOf(StatePath, Path)) return {KeptNumber::kMissing, -1};
  const ssize_t Size = ReadOwn(NameInFolder(Path), Text);
  if (Size < 0 && errno == ENOENT) return {KeptNumber::kMissing, -1};
  const char* At = Text;
  int Last = -1;
  if (Size <= 0 || !ReadWord(At, "last") || !ReadNumber(At, 0, &Last) ||
      strcmp(At, "\n") != 0) {
    return {KeptNumber::kLost, -1};
  }
  return {KeptNumber::kRead, Last};
}

namespace {

// The letters of a temporary name's random part, and how many it has.
constexpr char kTempLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kTempLetterCount = 6;

// Creates a new file beside Path under a name nobody can guess ahead
// ("<Path>.new" and six random letters), its name in Temp: the descriptor,
// or -1 with errno.
template <size_t N>
int CreateTempBeside(const char* Path, char (&Temp)[N]) {
  // Only a name already taken is tried again; after the last try errno is still EEXIST.
  for (int Try = 0; Try < 16; ++Try) {
    unsigned char Random[kTempLetterCount] = {};
    if (getrandom(Random, sizeof(Random), GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof(Random))) {
      // Without enough random bytes at once the name comes from clock, process and try, so a
      // second try within the same millisecond still differs.
      const auto Seed = static_cast<unsigned long long>(MonotonicMs()) ^
                        (static_cast<unsigned long long>(getpid()) << 20) ^
                        static_cast<unsigned long long>(Try);
      for (size_t i = 0; i < sizeof(Random); ++i) {
        Random[i] = static_cast<unsigned char>(Seed >> (8 * i));
      }
    }
    char Suffix[kTempLetterCount + 1] = {};
    for (size_t i = 0; i < sizeof(Random); ++i) {
      // The terminator is left out of the 62 letters: a byte of 200 gives 200 % 62 = 14, the
      // letter o.
      Suffix[i] = kTempLetters[Random[i] % (sizeof(kTempLetters) - 1)];
    }
    const int Made = snprintf(Temp, N, "%s.new%s", Path, Suffix);
    if (Made <= 0 || static_cast<size_t>(Made) >= N) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int Fd = TheLogFolder().CreateNew(NameInFolder(Temp));
    if (Fd >= 0 || errno != EEXIST) return Fd;
  }
  return -1;
}

}  // namespace

// The text is written and synced under a temporary name and then renamed, so a kill at any moment
// leaves Path with the old text or the new, never a part. Returns 0 or an error number.
int ReplaceDurably(const char* Path, const char* Text, size_t Length) {
  char Temp[kPathSize + 48];
  const int Fd = CreateTempBeside(Path, Temp);
  if (Fd < 0) return errno;
  const bool Written =
      write(Fd, Text, Length) == static_cast<ssize_t>(Length) && fsync(Fd) == 0;
  // A short write sets no errno, so EIO stands in when there is none: a failure must not come back
  // as 0.
  int Error = Written ? 0 : errno != 0 ? errno : EIO;
  (void)close(Fd);
  LogFolder& Folder = TheLogFolder();
  if (Error == 0 && !Folder.Rename(NameInFolder(Temp), NameInFolder(Path))) {
    // Kept before the unlink below, which may change errno.
    Error = errno;
  }
  if (Error != 0) {
    (void)unlinkat(Folder.Fd(), NameInFolder(Temp), 0);
    return Error;
  }
  Folder.Sync();
  return 0;
}

bool StateNameBlocked(const Settings& Options, char (&Blocked)[kPathSize]) {
  char State[kStatePathSize];
  char Copy[kCopyPathSize];
  if (!StatePathOf(Options, State) || !CopyPathOf(State, Copy)) return false;
  const int Folder = TheLogFolder().Fd();
  struct stat Holder = {};
  if (Folder < 0 || fstat(Folder, &Holder) != 0) return false;
  // Root replaces anything but a folder; anyone else, in a sticky folder
  // not their own, only their own names.
  const bool Kept = geteuid() != 0 && (Holder.st_mode & S_ISVTX) != 0 &&
                    Holder.st_uid != geteuid();
  const char* const Names[] = {State, Copy};
  for (const char* Path : Names) {
    struct stat Node = {};
    // A missing name or one of this user's does not block. Another user's folder does even for
    // root, as a file cannot be renamed over a folder.
    if (AnotherUsers(NameInFolder(Path), &Node) &&
        (Kept || S_ISDIR(Node.st_mode))) {
      (void)CopyBounded(Blocked, Path);
      return true;
    }
  }
  return false;
}

// Looks through the names SetStateAside gives, ".bad" and ".bad1" to ".bad9", and returns the
// highest last number found, or -1.
int SetAsideNumber(const char* StatePath) {
  int Highest = -1;
  for (int Try = 0; Try < 10; ++Try) {
    char Aside[kStatePathSize + 8];
    const int Made =
        Try == 0 ? snprintf(Aside, sizeof(Aside), "%s.bad", StatePath)
                 : snprintf(Aside, sizeof(Aside), "%s.bad%d", StatePath, Try);
    if (Made <= 0 || static_cast<size_t>(Made) >= sizeof(Aside)) break;
    char Text[kStateTextSize];
    // A gap does not end the search, as one of these files may have been removed while later ones
    // remain.
    if (ReadOwn(NameInFolder(Aside), Text) <= 0) continue;
    // Whatever of it can still be read: its number, wherever it stands.
    const char* At = strstr(Text, " last");
    int Last = -1;
    if (At != nullptr && ReadWord(At, " last") && ReadNumber(At, 0, &Last)) {
      Highest = std::max(Highest, Last);
    }
  }
  return Highest;
}

// Clears what a run killed between creating a temporary and renaming it left behind. Call it only
// while holding the log, or another run's save could lose its file before the rename.
void RemoveStaleTemporaries(const char* StatePath) {
  const char* const Prefixes[] = {".new", ".last.new"};
  const char* Base = NameInFolder(StatePath);
  const size_t BaseLength = strlen(Base);
  LogFolder& Folder = TheLogFolder();
  (void)Folder.ForEachName([&](const char* Name) {
    if (strncmp(Name, Base, BaseLength) != 0) return false;
    for (const char* Prefix : Prefixes) {
      const size_t PrefixLength = strlen(Prefix);
      const char* Letters = Name + BaseLength + PrefixLength;
      // The prefix is compared first: only after a match does Letters surely point inside Name.
      // The exact length keeps other files, so "x.handover.newaB3xYz" goes and "x.handover.last"
      // stays.
      if (strncmp(Name + BaseLength, Prefix, PrefixLength) == 0 &&
          strlen(Letters) == kTempLetterCount &&
          strspn(Letters, kTempLetters) == kTempLetterCount) {
        (void)Folder.Remove(Name);
      }
    }
    return false;
  });
}
