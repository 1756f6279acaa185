// The log's folder, opened once as a directory descriptor, and the opening
// of the files a user named: in a folder that other users may write, a
// name may lead anywhere by the time it is opened, so no link is followed
// that the program's user or root did not make, nothing another user owns
// is written, and each file is checked after its open to be the one the
// name led to.
#include "folder/folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diagtap.h"
#include "pathwalk.h"
#include "shown.h"

namespace {

// A name that changes between its look and its open is looked at again,
// a few times: only someone racing the program changes it that often.
constexpr int kOpenAttempts = 8;

// A random name taken already is tried again with another, a few times:
// 64 random bits meet a taken name only when someone holds very many.
constexpr int kNameAttempts = 16;
// What follows the base of a name CreateUnguessable makes: the mark, then
// 64 random bits in hex.
constexpr const char* kUnguessableMark = ".new-";
constexpr size_t kUnguessableDigits = 16;

bool SameNode(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

void ReportOwnerRefused(const char* Name) {
  printf("Refused %s: owned by another user \n", Shown(Name).Text);
  (void)fflush(stdout);
}

void ReportStreamRefused(const char* Name) {
  printf("Refused %s: a link to a FIFO or a device \n", Shown(Name).Text);
  (void)fflush(stdout);
}

void ReportLinkedRefused(const char* Name) {
  printf("Refused %s: a file with more than one name \n", Shown(Name).Text);
  (void)fflush(stdout);
}

void ReportNoFileRefused(const char* Name) {
  printf("Refused %s: a link that leads to no file \n", Shown(Name).Text);
  (void)fflush(stdout);
}

// Whether the file Node, about to be opened with Flags as the last name of
// End, may be: told when not. A file someone else gave a second name (a
// hard link to a file they cannot read) is taken only where the caller
// sorts such files out itself (KeepsLinked).
bool MayOpen(const struct stat& Node, const WalkEnd& End, int Flags,
             bool KeepsLinked, const char* Shown) {
  if (End.OwnDescriptor) return true;
  if (!TrustedOwner(Node.st_uid)) {
    ReportOwnerRefused(Shown);
    return false;
  }
  const bool Stream =
      S_ISFIFO(Node.st_mode) || S_ISCHR(Node.st_mode) || S_ISBLK(Node.st_mode);
  if (End.ThroughLink && Stream && (Flags & O_ACCMODE) != O_RDONLY) {
    ReportStreamRefused(Shown);
    return false;
  }
  if (S_ISREG(Node.st_mode) && Node.st_nlink > 1 &&
      (End.ThroughLink || !KeepsLinked)) {
    ReportLinkedRefused(Shown);
    return false;
  }
  return true;
}

// One attempt of OpenNamedIn: kFailed with *Error 0 asks for another.
NamedOpen OpenNamedOnce(int DirFd, const char* Path, const char* Shown,
                        int Flags, bool Create, bool KeepsLinked, int* Fd,
                        int* Error) {
  const int Common = O_CLOEXEC | O_NOCTTY;
  WalkEnd End;
  const NamedOpen Walked = WalkPath(DirFd, Path, Shown, true, &End, Error);
  if (Walked != NamedOpen::kOpened) {
    // A folder replaced by a link since its look.
    if (*Error == EAGAIN) *Error = 0;
    return Walked;
  }
  NamedOpen Result = NamedOpen::kFailed;
  struct stat Named = {};
  if (End.OwnDescriptor) {
    *Fd = openat(End.Folder, End.Name, Flags | Common);
    *Error = *Fd >= 0 ? 0 : errno;
    Result = *Fd >= 0 ? NamedOpen::kOpened : NamedOpen::kFailed;
  } else if (fstatat(End.Folder, End.Name, &Named, AT_SYMLINK_NOFOLLOW) != 0) {
    const int StatErrno = errno;
    if (StatErrno != ENOENT || !Create) {
      *Error = StatErrno;
    } else if (End.ThroughLink) {
      // Made through a link, a file would be made wherever it led.
      ReportNoFileRefused(Shown);
      Result = NamedOpen::kRefused;
    } else {
      *Fd =
          openat(End.Folder, End.Name,
                 Flags | Common | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode);
      const int CreateErrno = errno;
      // Made by someone else since the look: looked at again.
      *Error = *Fd >= 0 || CreateErrno == EEXIST ? 0 : CreateErrno;
      if (*Fd >= 0) Result = NamedOpen::kOpened;
    }
  } else if (S_ISLNK(Named.st_mode)) {
    // Replaced by a link since the walk.
    *Error = 0;
  } else if (!MayOpen(Named, End, Flags, KeepsLinked, Shown)) {
    Result = NamedOpen::kRefused;
  } else {
    *Fd = openat(End.Folder, End.Name, Flags | Common | O_NOFOLLOW);
    const int OpenErrno = errno;
    struct stat Opened = {};
    if (*Fd < 0) {
      // Replaced by a link, or gone, since the look.
      *Error = OpenErrno == ELOOP || OpenErrno == ENOENT ? 0 : OpenErrno;
    } else if (fstat(*Fd, &Opened) != 0 || !SameNode(Opened, Named)) {
      (void)close(*Fd);
      *Fd = -1;
      *Error = 0;
    } else if (!MayOpen(Opened, End, Flags, KeepsLinked, Shown)) {
      (void)close(*Fd);
      *Fd = -1;
      Result = NamedOpen::kRefused;
    } else {
      Result = NamedOpen::kOpened;
    }
  }
  (void)close(End.Folder);
  return Result;
}

NamedOpen OpenWithAttempts(int DirFd, const char* Path, const char* Shown,
                           int Flags, bool Create, bool KeepsLinked, int* Fd,
                           int* Error) {
  for (int Attempt = 0; Attempt < kOpenAttempts; ++Attempt) {
    *Error = 0;
    const NamedOpen Result = OpenNamedOnce(DirFd, Path, Shown, Flags, Create,
                                           KeepsLinked, Fd, Error);
    if (Result != NamedOpen::kFailed || *Error != 0) return Result;
  }
  *Error = EAGAIN;
  return NamedOpen::kFailed;
}

}  // namespace

const char* NameInFolder(const char* Path) {
  const char* LastSlash = strrchr(Path, '/');
  return LastSlash == nullptr ? Path : LastSlash + 1;
}

bool OwnRegularFile(const struct stat& Node) {
  return S_ISREG(Node.st_mode) && Node.st_uid == geteuid() &&
         Node.st_nlink == 1;
}

NamedOpen OpenNamedIn(int DirFd, const char* Name, const char* Shown, int Flags,
                      bool Create, int* Fd, int* Error) {
  return OpenWithAttempts(DirFd, Name, Shown, Flags, Create, true, Fd, Error);
}

NamedOpen OpenNamed(const char* Path, int Flags, bool Create, int* Fd,
                    int* Error) {
  return OpenWithAttempts(AT_FDCWD, Path, Path, Flags, Create, false, Fd,
                          Error);
}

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
