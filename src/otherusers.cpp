// Who else can change a file: the account files read as text (a static
// program has no name service to ask) and the access control list read as
// the kernel keeps it.
#include "otherusers.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longer lines of the account files are judged as naming others.
constexpr size_t kLineSize = 16384;

// Calls Each(Line) for each line of the file Path, the line's text
// without its newline; false when the file cannot be read, or Each asks to
// stop by returning false, or a line is longer than kLineSize.
template <typename Visit>
bool EachLine(const char* Path, Visit Each) {
  const int Fd = open(Path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) return false;
  char Buffer[kLineSize + 1];
  size_t Held = 0;
  bool Whole = true;
  for (;;) {
    const ssize_t Got = read(Fd, Buffer + Held, kLineSize - Held);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      Whole = false;
      break;
    }
    Held += static_cast<size_t>(Got);
    size_t Start = 0;
    for (size_t At = 0; At < Held; ++At) {
      if (Buffer[At] != '\n') continue;
      Buffer[At] = '\0';
      if (!Each(Buffer + Start)) {
        (void)close(Fd);
        return false;
      }
      Start = At + 1;
    }
    memmove(Buffer, Buffer + Start, Held - Start);
    Held -= Start;
    if (Got == 0) {
      Buffer[Held] = '\0';
      if (Held > 0 && !Each(Buffer)) Whole = false;
      break;
    }
    if (Held == kLineSize) {
      Whole = false;
      break;
    }
  }
  (void)close(Fd);
  return Whole;
}

// The Index'th field (from 0) of a colon-separated line, as [*Begin, *End).
bool Field(const char* Line, int Index, const char** Begin, const char** End) {
  const char* At = Line;
  for (int i = 0; i < Index; ++i) {
    At = strchr(At, ':');
    if (At == nullptr) return false;
    ++At;
  }
  *Begin = At;
  const char* Colon = strchr(At, ':');
  *End = Colon == nullptr ? At + strlen(At) : Colon;
  return true;
}

bool NumberField(const char* Line, int Index, unsigned long* Value) {
  const char* Begin = nullptr;
  const char* End = nullptr;
  if (!Field(Line, Index, &Begin, &End) || Begin == End) return false;
  char* Parsed = nullptr;
  errno = 0;
  *Value = strtoul(Begin, &Parsed, 10);
  return errno == 0 && Parsed == End;
}

bool SameText(const char* Begin, const char* End, const char* Text) {
  const size_t Length = static_cast<size_t>(End - Begin);
  return Text[0] != '\0' && strlen(Text) == Length &&
         strncmp(Begin, Text, Length) == 0;
}

// One look at the account file: the names of the program's user and of
// root, and whether an account other than theirs has Group as its own
// (it belongs to the group without being listed); false when the file
// cannot be read.
bool ReadAccounts(gid_t Group, char (&Own)[256], char (&Root)[256],
                  bool* Others) {
  Own[0] = '\0';
  Root[0] = '\0';
  *Others = false;
  const uid_t Self = geteuid();
  return EachLine("/etc/passwd", [&](const char* Line) {
    unsigned long Uid = 0;
    unsigned long Gid = 0;
    const char* Begin = nullptr;
    const char* End = nullptr;
    if (!NumberField(Line, 2, &Uid) || !Field(Line, 0, &Begin, &End)) {
      return true;
    }
    if (Uid != Self && Uid != 0) {
      if (NumberField(Line, 3, &Gid) && Gid == Group) *Others = true;
      return true;
    }
    const auto Length = static_cast<size_t>(End - Begin);
    char(&Name)[256] = Uid == Self ? Own : Root;
    if (Name[0] == '\0' && Length < sizeof(Name)) {
      memcpy(Name, Begin, Length);
      Name[Length] = '\0';
    }
    return true;
  });
}

// The access control list's entries as the kernel stores them.
struct AclHeader {
  uint32_t Version;
};
struct AclEntry {
  uint16_t Tag;
  uint16_t Perm;
  uint32_t Id;
};
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclWrite = 0x02;
constexpr size_t kMostAclEntries = 64;

// Reads the access control list of the file held as Fd into Entries: the
// count, 0 for none, -1 when it cannot be read as the kernel keeps it.
ssize_t ReadAcl(int Fd, AclEntry (&Entries)[kMostAclEntries]) {
  unsigned char Raw[sizeof(AclHeader) + sizeof(Entries)];
  char Proc[40];
  const int Made = snprintf(Proc, sizeof(Proc), "/proc/self/fd/%d", Fd);
  if (Made <= 0 || static_cast<size_t>(Made) >= sizeof(Proc)) return -1;
  // Through /proc, which reads it for a descriptor of any kind; without
  // /proc only a descriptor opened for reading has a list to ask for.
  ssize_t Size = getxattr(Proc, "system.posix_acl_access", Raw, sizeof(Raw));
  if (Size < 0 && errno == ENOENT) {
    Size = fgetxattr(Fd, "system.posix_acl_access", Raw, sizeof(Raw));
  }
  if (Size < 0) {
    const int Error = errno;
    // No list, or none possible there: the mode says it all.
    return Error == ENODATA || Error == ENOTSUP || Error == EBADF ? 0 : -1;
  }
  const auto Length = static_cast<size_t>(Size);
  AclHeader Header = {};
  if (Length < sizeof(Header) ||
      (Length - sizeof(Header)) % sizeof(AclEntry) != 0) {
    return -1;
  }
  memcpy(&Header, Raw, sizeof(Header));
  if (Header.Version != kAclVersion) return -1;
  const size_t Count = (Length - sizeof(Header)) / sizeof(AclEntry);
  memcpy(Entries, Raw + sizeof(Header), Count * sizeof(AclEntry));
  return static_cast<ssize_t>(Count);
}

// Whether an entry of the access control list of Fd lets another user (or
// a group with others in it) write: a list that cannot be read counts as
// one that does. The mode's group bits are the list's mask, which the
// caller has found to let the group write.
bool AclLetsOthersWrite(int Fd) {
  AclEntry Entries[kMostAclEntries];
  const ssize_t Count = ReadAcl(Fd, Entries);
  if (Count < 0) return true;
  for (size_t i = 0; i < static_cast<size_t>(Count); ++i) {
    const AclEntry& Each = Entries[i];
    if ((Each.Perm & kAclWrite) == 0) continue;
    if (Each.Tag == kAclUser && !TrustedOwner(Each.Id)) return true;
    if (Each.Tag == kAclGroup && GroupHasOthers(Each.Id)) return true;
  }
  return false;
}

}  // namespace

bool TrustedOwner(uid_t Owner) { return Owner == geteuid() || Owner == 0; }

bool GroupHasOthers(gid_t Group) {
  char Own[256];
  char Root[256];
  bool Others = false;
  if (!ReadAccounts(Group, Own, Root, &Others) || Others) return true;
  // A group the account files do not know is held only by processes given
  // it on purpose: somebody's, the program's user's and root's aside.
  bool Known = Group == getegid() || Group == 0;
  const bool ReadGroups = EachLine("/etc/group", [&](const char* Line) {
    unsigned long Gid = 0;
    const char* Begin = nullptr;
    const char* End = nullptr;
    if (!NumberField(Line, 2, &Gid) || Gid != Group ||
        !Field(Line, 3, &Begin, &End)) {
      return true;
    }
    Known = true;
    while (Begin < End) {
      const char* Comma = static_cast<const char*>(
          memchr(Begin, ',', static_cast<size_t>(End - Begin)));
      const char* Stop = Comma == nullptr ? End : Comma;
      if (Stop > Begin && !SameText(Begin, Stop, Own) &&
          !SameText(Begin, Stop, Root)) {
        Others = true;
      }
      Begin = Stop + 1;
    }
    return !Others;
  });
  return !ReadGroups || !Known || Others;
}

bool OthersCanWrite(int Fd, const struct stat& Node) {
  if (!TrustedOwner(Node.st_uid)) return true;
  if ((Node.st_mode & S_IWOTH) != 0) return true;
  // With a list the group's bits are its mask: the entries tell who.
  if ((Node.st_mode & S_IWGRP) != 0 && GroupHasOthers(Node.st_gid)) {
    return true;
  }
  return (Node.st_mode & S_IWGRP) != 0 && AclLetsOthersWrite(Fd);
}

bool OthersControl(int Fd, const struct stat& Folder) {
  const bool Sticky = (Folder.st_mode & S_ISVTX) != 0;
  return OthersCanWrite(Fd, Folder) && !(Sticky && TrustedOwner(Folder.st_uid));
}
