// The hint on standard error when opening the port is refused for lack of
// permission: the node's mode, owner and group, and what would let this
// user in. Standard output keeps its message as it is.
#include "port/accesshint.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "shown.h"

namespace {

// "crw-rw----", as ls shows it (without the special bits).
void ModeText(mode_t Mode, char (&Out)[11]) {
  Out[0] = S_ISCHR(Mode)   ? 'c'
           : S_ISBLK(Mode) ? 'b'
           : S_ISLNK(Mode) ? 'l'
           : S_ISDIR(Mode) ? 'd'
                           : '-';
  const char* const Letters = "rwxrwxrwx";
  for (int Bit = 0; Bit < 9; ++Bit) {
    Out[Bit + 1] = (Mode & (0400U >> Bit)) != 0 ? Letters[Bit] : '-';
  }
  Out[10] = '\0';
}

bool InGroupOf(gid_t Group) {
  if (getegid() == Group) return true;
  gid_t Groups[256];
  const int Count = getgroups(256, Groups);
  for (int Index = 0; Index < Count; ++Index) {
    if (Groups[Index] == Group) return true;
  }
  return false;
}

}  // namespace

bool ComposeAccessHint(const char* Port, const struct stat& Node,
                       const char* Owner, const char* Group, bool InGroup,
                       char (&Out)[kAccessHintSize]) {
  char Mode[11];
  ModeText(Node.st_mode, Mode);
  const bool GroupMayOpen =
      (Node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  int Len = 0;
  if (!GroupMayOpen) {
    Len = snprintf(Out, sizeof(Out),
                   "Hint: %s is %s %s:%s; its mode gives group %s no read and "
                   "write access, so joining the group would not help \n",
                   Port, Mode, Owner, Group, Group);
  } else if (InGroup) {
    // The mode lets the group in and this process is in it: something
    // beside the mode refuses it.
    Len = snprintf(Out, sizeof(Out),
                   "Hint: %s is %s %s:%s and this process is in group %s: "
                   "an access control list, a security module or a nodev "
                   "mount keeps it closed \n",
                   Port, Mode, Owner, Group, Group);
  } else {
    Len = snprintf(Out, sizeof(Out),
                   "Hint: %s is %s %s:%s; members of group %s may open it: "
                   "sudo adduser $USER %s, then log in again \n",
                   Port, Mode, Owner, Group, Group, Group);
  }
  return Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
}

void NameOfId(const char* File, unsigned Id, char (&Out)[kIdNameSize]) {
  (void)snprintf(Out, sizeof(Out), "%u", Id);
  FILE* Names = fopen(File, "re");
  if (Names == nullptr) return;
  char Line[1024];
  while (fgets(Line, sizeof(Line), Names) != nullptr) {
    // name:password:id:...
    char* Colon = strchr(Line, ':');
    if (Colon == nullptr) continue;
    char* IdField = strchr(Colon + 1, ':');
    if (IdField == nullptr) continue;
    char* End = nullptr;
    const unsigned long Number = strtoul(IdField + 1, &End, 10);
    if (End == IdField + 1 || *End != ':' || Number != Id) continue;
    *Colon = '\0';
    if (Line[0] != '\0') (void)CopyBounded(Out, Line);
    break;
  }
  (void)fclose(Names);
}

void HintPortAccess(const char* Port, const char* PasswdFile,
                    const char* GroupFile) {
  struct stat Node = {};
  if (stat(Port, &Node) != 0) return;
  char Owner[kIdNameSize];
  char Group[kIdNameSize];
  NameOfId(PasswdFile, Node.st_uid, Owner);
  NameOfId(GroupFile, Node.st_gid, Group);
  char Hint[kAccessHintSize];
  if (!ComposeAccessHint(Shown(Port).Text, Node, Shown(Owner).Text,
                         Shown(Group).Text, InGroupOf(Node.st_gid), Hint)) {
    return;
  }
  // After the refusal on standard output, where both go to one place.
  (void)fflush(stdout);
  (void)write(STDERR_FILENO, Hint, strlen(Hint));
}
