// The opening of the files a user named: in a folder that other users may
// write, a name may lead anywhere by the time it is opened, so no link is
// followed that the program's user or root did not make, nothing another
// user owns is written, and each file is checked after its open to be the
// one the name led to.
#include "namedopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagtap.h"
#include "pathwalk.h"
#include "shown.h"

namespace {

// A name that changes between its look and its open is looked at again,
// a few times: only someone racing the program changes it that often.
constexpr int kOpenAttempts = 8;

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

bool SameNode(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}
