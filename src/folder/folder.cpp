// The log's folder, opened once as a directory descriptor: every file of
// the capture made, opened, renamed and removed relative to it.
#include "folder/folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diagtap.h"
#include "namedopen.h"
#include "pathwalk.h"
#include "shown.h"

namespace {

// A random name taken already is tried again with another, a few times:
// 64 random bits meet a taken name only when someone holds very many.
constexpr int kNameAttempts = 16;
// What follows the base of a name CreateUnguessable makes: the mark, then
// 64 random bits in hex.
constexpr const char* kUnguessableMark = ".new-";
constexpr size_t kUnguessableDigits = 16;

}  // namespace

NamedOpen LogFolder::Open(const char* LogPath) {
  char Directory[kPathSize];
  DirectoryOf(LogPath, Directory);
  const bool Same = strcmp(Directory, Directory_) == 0;
  if (Fd_ >= 0 && Same) return NamedOpen::kOpened;
  if (Refused_ && Same) return NamedOpen::kRefused;
  if (Fd_ >= 0) (void)close(Fd_);
  Fd_ = -1;
  Refused_ = false;
  (void)CopyBounded(Directory_, Directory);
  int Error = 0;
  const NamedOpen Opened =
      OpenDirectoryNamed(Directory, LogPath, &Fd_, &Error, &Controlled_);
  if (Opened == NamedOpen::kRefused) Refused_ = true;
  if (Opened == NamedOpen::kFailed) {
    Directory_[0] = '\0';
    errno = Error;
  }
  return Opened;
}

int LogFolder::Fd() {
  (void)Open(gLogOutputFile);
  return Fd_;
}

int LogFolder::CreateNew(const char* Name) {
  return openat(Fd(), Name,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                kNewFileMode);
}

int LogFolder::OpenOwn(const char* Name, int Flags) {
  // Non-blocking, so that a FIFO planted there cannot hold the open.
  const int Fd = openat(this->Fd(), Name,
                        Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    const int OpenErrno = errno;
    // A link is not the program's own file.
    errno = OpenErrno == ELOOP ? EPERM : OpenErrno;
    return -1;
  }
  struct stat Node = {};
  if (fstat(Fd, &Node) != 0 || !OwnRegularFile(Node)) {
    (void)close(Fd);
    errno = EPERM;
    return -1;
  }
  const int FileFlags = fcntl(Fd, F_GETFL);
  if (FileFlags >= 0) (void)fcntl(Fd, F_SETFL, FileFlags & ~O_NONBLOCK);
  return Fd;
}

bool LogFolder::HoldsOwn(const char* Name) {
  struct stat Node = {};
  if (fstatat(Fd(), Name, &Node, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return OwnRegularFile(Node);
}

bool LogFolder::Rename(const char* From, const char* To) {
  const int Dir = Fd();
  return renameat(Dir, From, Dir, To) == 0;
}

bool LogFolder::LinkHeld(int Held, const char* From, const char* To) {
  const int Dir = Fd();
  char Proc[32];
  const int Made = snprintf(Proc, sizeof(Proc), "/proc/self/fd/%d", Held);
  if (Made > 0 && static_cast<size_t>(Made) < sizeof(Proc) &&
      linkat(AT_FDCWD, Proc, Dir, To, AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno != ENOENT) return false;
  // Without /proc: the descriptor itself, where the kernel lets the
  // program (it asks for a capability before 6.10).
  if (linkat(Held, "", Dir, To, AT_EMPTY_PATH) == 0) return true;
  const int EmptyErrno = errno;
  if (From == nullptr || (EmptyErrno != ENOENT && EmptyErrno != EPERM)) {
    errno = EmptyErrno;
    return false;
  }
  if (linkat(Dir, From, Dir, To, 0) != 0) return false;
  if (Leads(To, Held)) return true;
  (void)unlinkat(Dir, To, 0);
  errno = EAGAIN;
  return false;
}

int LogFolder::CreateUnguessable(const char* Base, char (&Name)[kPathSize]) {
  // Named from the start, not made unnamed (O_TMPFILE) and linked: the
  // descriptor of a file made unnamed keeps that name in /proc, and lsof
  // and the like would show the active file as deleted.
  const int Dir = Fd();
  int Error = EEXIST;
  for (int Attempt = 0; Attempt < kNameAttempts; ++Attempt) {
    uint64_t Random = 0;
    if (getrandom(&Random, sizeof(Random), 0) !=
        static_cast<ssize_t>(sizeof(Random))) {
      Error = errno;
      break;
    }
    const int Made =
        snprintf(Name, sizeof(Name), "%s%s%016llx", Base, kUnguessableMark,
                 static_cast<unsigned long long>(Random));
    if (Made < 0 || static_cast<size_t>(Made) >= sizeof(Name)) {
      Error = ENAMETOOLONG;
      break;
    }
    const int Fd =
        openat(Dir, Name,
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               kNewFileMode);
    if (Fd >= 0) return Fd;
    Error = errno;
    if (Error != EEXIST) break;
  }
  Name[0] = '\0';
  errno = Error;
  return -1;
}

bool LogFolder::IsUnguessableName(const char* Base, const char* Name) {
  const size_t BaseLength = strlen(Base);
  const size_t MarkLength = strlen(kUnguessableMark);
  if (strncmp(Name, Base, BaseLength) != 0 ||
      strncmp(Name + BaseLength, kUnguessableMark, MarkLength) != 0) {
    return false;
  }
  const char* Digits = Name + BaseLength + MarkLength;
  return strlen(Digits) == kUnguessableDigits &&
         strspn(Digits, "0123456789abcdef") == kUnguessableDigits;
}

bool LogFolder::Leads(const char* Name, int Held) {
  struct stat HeldNode = {};
  struct stat Named = {};
  return fstat(Held, &HeldNode) == 0 &&
         fstatat(Fd(), Name, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameNode(HeldNode, Named);
}

bool LogFolder::Remove(const char* Name) {
  return HoldsOwn(Name) && unlinkat(Fd(), Name, 0) == 0;
}

void LogFolder::Sync() {
  if (Fd() >= 0) (void)fsync(Fd());
}

LogFolder& TheLogFolder() {
  static LogFolder Folder;
  return Folder;
}
