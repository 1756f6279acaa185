// The log's folder, opened once as a directory descriptor, and the opening
// of the files a user named: in a folder that other users may write, a
// name may lead anywhere by the time it is opened, so no link is followed
// that the program's user or root did not make, nothing another user owns
// is written, and each file is checked after its open to be the one the
// name led to.
#include "folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagtap.h"
#include "shown.h"

namespace {

// A name that changes between its look and its open is looked at again,
// a few times: only someone racing the program changes it that often.
constexpr int kOpenAttempts = 8;

bool TrustedOwner(uid_t Owner) { return Owner == geteuid() || Owner == 0; }

bool SameNode(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

void ReportLinkRefused(const char* Name) {
  printf("Refused %s: a link owned by another user \n", Shown(Name).Text);
  (void)fflush(stdout);
}

void ReportOwnerRefused(const char* Name) {
  printf("Refused %s: owned by another user \n", Shown(Name).Text);
  (void)fflush(stdout);
}

// One attempt of OpenNamedIn: kFailed with *Error 0 asks for another.
NamedOpen OpenNamedOnce(int DirFd, const char* Name, const char* Shown,
                        int Flags, bool Create, bool OwnerMatters, int* Fd,
                        int* Error) {
  const int Common = O_CLOEXEC | O_NOCTTY;
  struct stat Named = {};
  if (fstatat(DirFd, Name, &Named, AT_SYMLINK_NOFOLLOW) != 0) {
    const int StatErrno = errno;
    if (StatErrno != ENOENT || !Create) {
      *Error = StatErrno;
      return NamedOpen::kFailed;
    }
    *Fd = openat(DirFd, Name, Flags | Common | O_CREAT | O_EXCL | O_NOFOLLOW,
                 kNewFileMode);
    if (*Fd >= 0) return NamedOpen::kOpened;
    const int CreateErrno = errno;
    // Made by someone else since the look: looked at again.
    *Error = CreateErrno == EEXIST ? 0 : CreateErrno;
    return NamedOpen::kFailed;
  }
  const bool Link = S_ISLNK(Named.st_mode);
  if (!TrustedOwner(Named.st_uid)) {
    if (Link) {
      ReportLinkRefused(Shown);
      return NamedOpen::kRefused;
    }
    if (OwnerMatters) {
      ReportOwnerRefused(Shown);
      return NamedOpen::kRefused;
    }
  }
  // A trusted link may lead to a file still to be made, as before.
  *Fd = Link ? openat(DirFd, Name, Flags | Common | (Create ? O_CREAT : 0),
                      kNewFileMode)
             : openat(DirFd, Name, Flags | Common | O_NOFOLLOW);
  if (*Fd < 0) {
    const int OpenErrno = errno;
    // Replaced by a link, or gone, since the look.
    const bool Changed = !Link && (OpenErrno == ELOOP || OpenErrno == ENOENT);
    *Error = Changed ? 0 : OpenErrno;
    return NamedOpen::kFailed;
  }
  struct stat Opened = {};
  struct stat Again = {};
  // What was opened is what the name led to: the file itself, or the link
  // still there after the open.
  const bool Same = fstat(*Fd, &Opened) == 0 &&
                    fstatat(DirFd, Name, &Again, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameNode(Again, Named) && (Link || SameNode(Opened, Named));
  if (!Same) {
    (void)close(*Fd);
    *Fd = -1;
    *Error = 0;
    return NamedOpen::kFailed;
  }
  if (OwnerMatters && !TrustedOwner(Opened.st_uid)) {
    (void)close(*Fd);
    *Fd = -1;
    ReportOwnerRefused(Shown);
    return NamedOpen::kRefused;
  }
  return NamedOpen::kOpened;
}

NamedOpen OpenWithAttempts(int DirFd, const char* Name, const char* Shown,
                           int Flags, bool Create, bool OwnerMatters, int* Fd,
                           int* Error) {
  for (int Attempt = 0; Attempt < kOpenAttempts; ++Attempt) {
    *Error = 0;
    const NamedOpen Result = OpenNamedOnce(DirFd, Name, Shown, Flags, Create,
                                           OwnerMatters, Fd, Error);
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
  return S_ISREG(Node.st_mode) && Node.st_uid == geteuid();
}

NamedOpen OpenNamedIn(int DirFd, const char* Name, const char* Shown, int Flags,
                      bool Create, int* Fd, int* Error) {
  return OpenWithAttempts(DirFd, Name, Shown, Flags, Create, true, Fd, Error);
}

NamedOpen OpenNamed(const char* Path, int Flags, bool Create, bool OwnerMatters,
                    int* Fd, int* Error) {
  char Directory[kPathSize];
  DirectoryOf(Path, Directory);
  const char* Name = NameInFolder(Path);
  // "dir/" names no file in dir: the open says what is wrong with it.
  if (Name[0] == '\0') Name = ".";
  const int DirFd = open(Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) {
    *Error = errno;
    return NamedOpen::kFailed;
  }
  const NamedOpen Result = OpenWithAttempts(DirFd, Name, Path, Flags, Create,
                                            OwnerMatters, Fd, Error);
  (void)close(DirFd);
  return Result;
}

bool LogFolder::Open(const char* LogPath) {
  char Directory[kPathSize];
  DirectoryOf(LogPath, Directory);
  if (Fd_ >= 0 && strcmp(Directory, Directory_) == 0) return true;
  if (Fd_ >= 0) (void)close(Fd_);
  Fd_ = open(Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd_ >= 0) (void)CopyBounded(Directory_, Directory);
  return Fd_ >= 0;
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

bool LogFolder::Link(const char* From, const char* To) {
  const int Dir = Fd();
  return linkat(Dir, From, Dir, To, 0) == 0;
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
