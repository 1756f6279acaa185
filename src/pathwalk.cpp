// The walk along a path a user named: one name at a time from a directory
// descriptor, as the kernel's protected links rule would judge each link,
// in every folder and not only sticky ones. A link another user owns, or
// one in a folder another user can write (who could replace it between
// the look and the use), is refused, wherever along the path it is; and
// every folder looked in is judged, for those who give the path on.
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

void ReportLinkNamesRefused(const char* Shown) {
  printf("Refused %s: a link with more than one name \n", ::Shown(Shown).Text);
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

// Whether the link Link in the folder FolderFd (whose status is Folder) may
// be followed: told, with Tell, when not. A second name of a link is
// another's way to a link of ours in a place of theirs.
bool LinkTrusted(const struct stat& Link, int FolderFd,
                 const struct stat& Folder, const char* Shown, bool Tell) {
  if (!TrustedOwner(Link.st_uid)) {
    if (Tell) ReportLinkRefused(Shown);
    return false;
  }
  if (Link.st_nlink != 1) {
    if (Tell) ReportLinkNamesRefused(Shown);
    return false;
  }
  if (OthersControl(FolderFd, Folder)) {
    if (Tell) ReportLinkFolderRefused(Shown);
    return false;
  }
  return true;
}

// Where, the folder's path as the walk reached it, followed by Name.
void Descend(char (&Where)[kPathSize], const char* Name) {
  if (strcmp(Name, ".") == 0) return;
  char* Slash = strrchr(Where, '/');
  const char* Last = Slash == nullptr ? Where : Slash + 1;
  if (strcmp(Name, "..") == 0 && Last[0] != '\0' && strcmp(Last, ".") != 0 &&
      strcmp(Last, "..") != 0) {
    if (Slash == nullptr) {
      (void)CopyBounded(Where, ".");
    } else {
      Slash[Slash == Where ? 1 : 0] = '\0';
    }
    return;
  }
  char Longer[kPathSize];
  const bool Bare = strcmp(Where, ".") == 0;
  const bool Root = strcmp(Where, "/") == 0;
  const int Made = snprintf(Longer, sizeof(Longer), "%s%s%s", Bare ? "" : Where,
                            Bare || Root ? "" : "/", Name);
  if (Made > 0 && static_cast<size_t>(Made) < sizeof(Longer)) {
    (void)CopyBounded(Where, Longer);
  }
}

// Keeps Where in Controlled when it is the first folder on the way whose
// names another user controls.
void Judge(int Folder, const char* Where, char (&Controlled)[kPathSize]) {
  if (Controlled[0] != '\0') return;
  struct stat Node = {};
  if (fstat(Folder, &Node) != 0 || OthersControl(Folder, Node)) {
    (void)CopyBounded(Controlled, Where);
  }
}

int OpenRoot() { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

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
  End->Controlled[0] = '\0';
  // Shown as a path a reader can find: the working folder by its name.
  char Where[kPathSize];
  if (Rest[0] == '/' || Start != AT_FDCWD ||
      getcwd(Where, sizeof(Where)) == nullptr) {
    (void)CopyBounded(Where, Rest[0] == '/' ? "/" : ".");
  }
  Judge(Folder, Where, End->Controlled);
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
      (void)CopyBounded(End->Where, Where);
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
      Descend(Where, Name);
      Judge(Folder, Where, End->Controlled);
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
    if (!LinkTrusted(Node, Folder, Holder, Shown, Tell)) {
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
      (void)CopyBounded(End->Where, Where);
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
      (void)CopyBounded(Where, "/");
      Judge(Folder, Where, End->Controlled);
    }
  }
}

NamedOpen OpenDirectoryNamed(const char* Directory, const char* Shown, int* Fd,
                             int* Error, char (*Controlled)[kPathSize]) {
  WalkEnd End;
  const NamedOpen Walked =
      WalkPath(AT_FDCWD, Directory, Shown, true, &End, Error);
  if (Walked != NamedOpen::kOpened) return Walked;
  const int NoFollow = End.OwnDescriptor ? 0 : O_NOFOLLOW;
  *Fd = openat(End.Folder, End.Name,
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | NoFollow);
  const int OpenErrno = errno;
  (void)close(End.Folder);
  if (*Fd >= 0 && Controlled != nullptr) {
    // The folder opened is judged as each one on the way was.
    (void)CopyBounded(*Controlled, End.Controlled);
    Descend(End.Where, End.Name);
    Judge(*Fd, End.Where, *Controlled);
  }
  if (*Fd >= 0) return NamedOpen::kOpened;
  *Error = OpenErrno;
  return NamedOpen::kFailed;
}
