// The numbered names of the log's pieces: how they are formed, split and
// found in the log's directory, whatever suffix a hand-over gave them.

#include "folder/piecenames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "folder/folder.h"

namespace {

// The widest number a piece can carry: its name must fit as well as the
// first one's.
constexpr int kWidestPieceNumber = INT_MAX;

// The number of the piece whose file name (the last component only) is
// Name, or -1 when it is not one: "<name>_NN.<ext>" as this program forms
// it ("_07", "_100", not "_7" or "_007"), or with AnySuffix "<name>_NN"
// alone or followed by "." and anything (a hand-over may have renamed or
// compressed it: "_07.bin.gz").
long long PieceNumberOf(const char* Name, bool AnySuffix) {
  const char* Base = NameInFolder(gLogOutputName);
  const size_t BaseLen = strlen(Base);
  if (strncmp(Name, Base, BaseLen) != 0 || Name[BaseLen] != '_') return -1;
  char* End = nullptr;
  const char* Digits = Name + BaseLen + 1;
  if (*Digits < '0' || *Digits > '9') return -1;
  errno = 0;
  // Wider than an int on every target, so that the number after the widest
  // one is still a number.
  const long long Number = strtoll(Digits, &End, 10);
  if (errno == ERANGE || Number < 0 || Number > INT_MAX) return -1;
  if (AnySuffix ? (*End != '.' && *End != '\0')
                : (*End != '.' || strcmp(End + 1, gLogOutoutExtName) != 0)) {
    return -1;
  }
  char Canonical[24];
  (void)snprintf(Canonical, sizeof(Canonical), "%02lld", Number);
  if (strncmp(Canonical, Digits, static_cast<size_t>(End - Digits)) != 0 ||
      strlen(Canonical) != static_cast<size_t>(End - Digits)) {
    return -1;
  }
  return Number;
}

// Calls Visit(Number, Name) for each piece of the folder's sequence in the
// log's directory, whatever suffix it has now; Visit returns true to stop.
// False when the directory cannot be listed.
// Only regular files of the program's user are pieces: a name someone else
// put there is neither counted, handed over nor removed.
template <typename Visitor>
bool ForEachPiece(Visitor Visit) {
  LogFolder& Folder = TheLogFolder();
  return Folder.ForEachName([&](const char* Name) {
    const long long Number = PieceNumberOf(Name, true);
    return Number >= 0 && Folder.HoldsOwn(Name) && Visit(Number, Name);
  });
}

// The number after the highest piece of the folder's sequence, whatever
// suffix a hand-over gave it, or 0: where a run that keeps earlier ones
// numbers on.
int NextFreeNumber() {
  int Next = 0;
  ForEachPiece([&](long long Number, const char* /*Name*/) {
    // The highest number there leaves none after it: no number left.
    if (Number + 1 > Next) {
      Next = Number >= kNoNumberLeft ? kNoNumberLeft
                                     : static_cast<int>(Number + 1);
    }
    return false;
  });
  return Next;
}

}  // namespace

// True when the active file's name fits its directory but a numbered name
// would not: every rotation would then fail and the file grow without end.
bool NumberedNamesTooLong() {
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  const long NameMax = pathconf(Directory, _PC_NAME_MAX);
  // Unknown limit or missing directory: the open says what is wrong.
  if (NameMax <= 0) return false;
  if (strlen(NameInFolder(gLogOutputFile)) > static_cast<size_t>(NameMax)) {
    return false;
  }
  char Widest[kNumberedNameSize];
  if (!FormNumberedName(Widest, kWidestPieceNumber)) return true;
  return strlen(NameInFolder(Widest)) > static_cast<size_t>(NameMax);
}

void SeparateFileExtensions(const char* FullName, char* FrontName,
                            char* ExtensionName) {
  const size_t L = strlen(FullName);
  // Only the last path component has an extension: a "." in a directory
  // name must not cut the path.
  const char* LastSlash = strrchr(FullName, '/');
  const size_t Start =
      LastSlash == nullptr ? 0 : static_cast<size_t>(LastSlash - FullName) + 1;
  for (size_t p = 0; p < L; ++p) {
    if (FrontName != nullptr) FrontName[p] = FullName[p];
    if (p < Start || FullName[p] != '.') continue;
    if (FrontName != nullptr) FrontName[p] = '\0';
    size_t Copied = 0;
    while (Copied < 4 && FullName[p + 1 + Copied] != '\0') {
      ExtensionName[Copied] = FullName[p + 1 + Copied];
      ++Copied;
    }
    ExtensionName[Copied] = '\0';
    return;
  }
  if (FrontName != nullptr) FrontName[L] = '\0';
}

bool FormNumberedName(char (&Out)[kNumberedNameSize], int Number) {
  const int Len = snprintf(Out, sizeof(Out), "%s_%02d.%s", gLogOutputName,
                           Number, gLogOutoutExtName);
  return Len >= 0 && static_cast<size_t>(Len) < sizeof(Out);
}

int OldestPieceNumber() {
  long long Oldest = -1;
  ForEachPiece([&](long long Number, const char* /*Name*/) {
    if (Oldest < 0 || Number < Oldest) Oldest = Number;
    return false;
  });
  return static_cast<int>(Oldest);
}

bool FindPieceFile(int Number, bool AnySuffix, char (&Out)[kPieceFileSize]) {
  char Named[kNumberedNameSize];
  if (FormNumberedName(Named, Number) &&
      TheLogFolder().HoldsOwn(NameInFolder(Named))) {
    return CopyBounded(Out, Named);
  }
  if (!AnySuffix) return false;
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  // Named as the log is: without a folder when the log has none, as the
  // piece records and the rotation lines name it.
  const bool Bare = strchr(gLogOutputFile, '/') == nullptr;
  bool Found = false;
  ForEachPiece([&](long long Each, const char* Name) {
    if (Each != Number) return false;
    const int Len = Bare ? snprintf(Out, sizeof(Out), "%s", Name)
                         : snprintf(Out, sizeof(Out), "%s/%s", Directory, Name);
    Found = Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
    return Found;
  });
  return Found;
}

PieceFile PieceFileState(const char* Path) {
  // Judged from this look alone: an errno left by an earlier call must not
  // pass a link or another user's file as missing.
  struct stat Node = {};
  if (fstatat(TheLogFolder().Fd(), NameInFolder(Path), &Node,
              AT_SYMLINK_NOFOLLOW) != 0) {
    const int StatErrno = errno;
    return StatErrno == ENOENT ? PieceFile::kMissing : PieceFile::kForeign;
  }
  return OwnRegularFile(Node) ? PieceFile::kOwn : PieceFile::kForeign;
}

bool RemovePieceFile(const char* Path) {
  return TheLogFolder().Remove(NameInFolder(Path));
}

bool IsPieceOfTheLog(const char* Path) {
  if (PieceNumberOf(NameInFolder(Path), false) < 0) return false;
  char PathDir[kPathSize];
  char LogDir[kPathSize];
  DirectoryOf(Path, PathDir);
  DirectoryOf(gLogOutputFile, LogDir);
  struct stat A = {};
  struct stat B = {};
  return stat(PathDir, &A) == 0 && stat(LogDir, &B) == 0 &&
         A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

int PastHighestPiece() { return NextFreeNumber(); }
