// The walk along a path a user named: one name at a time from a directory
// descriptor, as the kernel's protected links rule would judge each link,
// in every folder and not only sticky ones. A link another user owns, or
// one in a folder another user can write (who could replace it between
// the look and the use), is refused, wherever along the path it is.
#include "pathwalk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "shown.h"

namespace {

// As the kernel's limit on links in one lookup.
constexpr int kMostLinks = 40;

void ReportLinkRefused(const char* Shown) {
  printf("Refused %s: a link owned by another user \n", ::Shown(Shown).Text);
  (void)fflush(stdout);
}

void ReportLinkFolderRefused(const char* Shown) {
  printf("Refused %s: a link in a folder another user can write \n",
         ::Shown(Shown).Text);
  (void)fflush(stdout);
}

bool OnProc(int Folder) {
  struct statfs Info = {};
  return fstatfs(Folder, &Info) == 0 && Info.f_type == PROC_SUPER_MAGIC;
}

// Whether the link Link in the folder Folder may be followed: told, with
// Tell, when not.
bool LinkTrusted(const struct stat& Link, const struct stat& Folder,
                 const char* Shown, bool Tell) {
  if (!TrustedOwner(Link.st_uid)) {
    if (Tell) ReportLinkRefused(Shown);
    return false;
  }
  // In a sticky folder of theirs nobody else can remove or rename it.
  const bool Sticky = (Folder.st_mode & S_ISVTX) != 0;
  if (OthersCanWrite(Folder) && !(Sticky && TrustedOwner(Folder.st_uid))) {
    if (Tell) ReportLinkFolderRefused(Shown);
    return false;
  }
  return true;
}

int OpenRoot() { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

bool TrustedOwner(uid_t Owner) { return Owner == geteuid() || Owner == 0; }

bool OthersCanWrite(const struct stat& Folder) {
  if (!TrustedOwner(Folder.st_uid)) return true;
  if ((Folder.st_mode & S_IWOTH) != 0) return true;
  return (Folder.st_mode & S_IWGRP) != 0 && Folder.st_gid != 0 &&
         Folder.st_gid != getegid();
}

NamedOpen WalkPath(int Start, const char* Path, const char* Shown, bool Tell,
                   WalkEnd* End, int* Error) {
  char Rest[PATH_MAX];
  if (!CopyBounded(Rest, Path)) {
    *Error = ENAMETOOLONG;
    return NamedOpen::kFailed;
  }
  if (Rest[0] == '\0') {
    *Error = ENOENT;
    return NamedOpen::kFailed;
  }
  int Folder = Rest[0] == '/'
                   ? OpenRoot()
                   : openat(Start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (Folder < 0) {
    *Error = errno;
    return NamedOpen::kFailed;
  }
  int Links = 0;
  size_t At = 0;
  bool FromLink = false;
  for (;;) {
    while (Rest[At] == '/') ++At;
    const size_t Length = strcspn(Rest + At, "/");
    size_t After = At + Length;
    while (Rest[After] == '/') ++After;
    // Slashes at the end end the path ("dir/" names dir); "/" alone names
    // "." in the root.
    const bool Last = Rest[After] == '\0';
    char Name[NAME_MAX + 1];
    if (Length > NAME_MAX) {
      (void)close(Folder);
      *Error = ENAMETOOLONG;
      return NamedOpen::kFailed;
    }
    if (Length == 0) {
      (void)CopyBounded(Name, ".");
    } else {
      memcpy(Name, Rest + At, Length);
      Name[Length] = '\0';
    }
    struct stat Node = {};
    const bool Found = fstatat(Folder, Name, &Node, AT_SYMLINK_NOFOLLOW) == 0;
    const int StatErrno = errno;
    if (Last && (!Found || !S_ISLNK(Node.st_mode))) {
      // Missing, or there: the caller looks at it again as it opens it.
      End->Folder = Folder;
      (void)CopyBounded(End->Name, Name);
      End->ThroughLink = FromLink;
      End->OwnDescriptor = false;
      return NamedOpen::kOpened;
    }
    if (!Found) {
      (void)close(Folder);
      *Error = StatErrno;
      return NamedOpen::kFailed;
    }
    if (S_ISDIR(Node.st_mode)) {
      const int Next =
          openat(Folder, Name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int OpenErrno = errno;
      (void)close(Folder);
      if (Next < 0) {
        // Replaced by a link since the look: only a race makes that.
        *Error = OpenErrno == ELOOP ? EAGAIN : OpenErrno;
        return NamedOpen::kFailed;
      }
      Folder = Next;
      At = After;
      continue;
    }
    if (!S_ISLNK(Node.st_mode)) {
      (void)close(Folder);
      *Error = ENOTDIR;
      return NamedOpen::kFailed;
    }
    struct stat Holder = {};
    if (fstat(Folder, &Holder) != 0) {
      *Error = errno;
      (void)close(Folder);
      return NamedOpen::kFailed;
    }
    if (!LinkTrusted(Node, Holder, Shown, Tell)) {
      (void)close(Folder);
      return NamedOpen::kRefused;
    }
    if (++Links > kMostLinks) {
      (void)close(Folder);
      *Error = ELOOP;
      return NamedOpen::kFailed;
    }
    // A descriptor's link in /proc reads as "pipe:[...]" or a name that
    // may be gone: it is opened as the link, the program's own file.
    if (Last && OnProc(Folder)) {
      End->Folder = Folder;
      (void)CopyBounded(End->Name, Name);
      End->ThroughLink = true;
      End->OwnDescriptor = true;
      return NamedOpen::kOpened;
    }
    char Target[PATH_MAX];
    const ssize_t Read = readlinkat(Folder, Name, Target, sizeof(Target) - 1);
    if (Read <= 0 || static_cast<size_t>(Read) >= sizeof(Target) - 1) {
      *Error = Read == 0 ? ENOENT : Read > 0 ? ENAMETOOLONG : errno;
      (void)close(Folder);
      return NamedOpen::kFailed;
    }
    Target[Read] = '\0';
    // The link's text, then what followed its name.
    char Spliced[PATH_MAX];
    const int Made =
        snprintf(Spliced, sizeof(Spliced), "%s/%s", Target, Rest + After);
    if (Made < 0 || static_cast<size_t>(Made) >= sizeof(Spliced) ||
        !CopyBounded(Rest, Spliced)) {
      (void)close(Folder);
      *Error = ENAMETOOLONG;
      return NamedOpen::kFailed;
    }
    At = 0;
    // Only a link in the last place puts its text in that place.
    if (Last) FromLink = true;
    if (Rest[0] == '/') {
      (void)close(Folder);
      Folder = OpenRoot();
      if (Folder < 0) {
        *Error = errno;
        return NamedOpen::kFailed;
      }
    }
  }
}

NamedOpen OpenDirectoryNamed(const char* Directory, const char* Shown, int* Fd,
                             int* Error) {
  WalkEnd End;
  const NamedOpen Walked =
      WalkPath(AT_FDCWD, Directory, Shown, true, &End, Error);
  if (Walked != NamedOpen::kOpened) return Walked;
  const int NoFollow = End.OwnDescriptor ? 0 : O_NOFOLLOW;
  *Fd = openat(End.Folder, End.Name,
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | NoFollow);
  const int OpenErrno = errno;
  (void)close(End.Folder);
  if (*Fd >= 0) return NamedOpen::kOpened;
  *Error = OpenErrno;
  return NamedOpen::kFailed;
}
