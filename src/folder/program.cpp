// The hand-over's program, judged on the file it opened: a name that is
// looked at and then used again may lead to another file in between, when
// another user can swap a folder on its way.
#include "folder/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folder/folder.h"
#include "folder/handover.h"
#include "folder/logfile.h"
#include "otherusers.h"
#include "pathwalk.h"
#include "shown.h"

namespace {

// Opens the file Path leads to, walked as named paths are: kOpened with
// *Fd (O_PATH, so that a program one may run but not read is found too),
// its status in *Node and the first folder on its way that another user
// controls in Controlled.
ProgramFound OpenWalked(const char* Path, int* Fd, struct stat* Node,
                        char (&Controlled)[kPathSize], int* Error) {
  WalkEnd End;
  const NamedOpen Walked = WalkPath(AT_FDCWD, Path, Path, false, &End, Error);
  if (Walked == NamedOpen::kRefused) return ProgramFound::kRefused;
  if (Walked != NamedOpen::kOpened) return ProgramFound::kFailed;
  const int NoFollow = End.OwnDescriptor ? 0 : O_NOFOLLOW;
  *Fd = openat(End.Folder, End.Name, O_PATH | O_CLOEXEC | NoFollow);
  const int OpenErrno = errno;
  (void)close(End.Folder);
  if (*Fd < 0) {
    *Error = OpenErrno;
    return ProgramFound::kFailed;
  }
  if (fstat(*Fd, Node) != 0) {
    *Error = errno;
    (void)close(*Fd);
    *Fd = -1;
    return ProgramFound::kFailed;
  }
  (void)CopyBounded(Controlled, End.Controlled);
  return ProgramFound::kOpened;
}

// Whether the file may run at all: a directory of its name, or a file
// that no one may run, is passed over in PATH as the shell passes it.
bool MayRun(const struct stat& Node) {
  return S_ISREG(Node.st_mode) && (Node.st_mode & 0111) != 0;
}

}  // namespace

ProgramFound OpenProgram(const char* Program, char (&Found)[kProgramPathSize],
                         int* Fd, int* Error, ProgramRefusal* Refusal) {
  Found[0] = '\0';
  *Refusal = ProgramRefusal();
  *Fd = -1;
  *Error = 0;
  struct stat Node = {};
  char Controlled[kPathSize] = "";
  ProgramFound Result = ProgramFound::kFailed;
  if (strchr(Program, '/') != nullptr) {
    (void)CopyBounded(Found, Program);
    Result = OpenWalked(Program, Fd, &Node, Controlled, Error);
    if (Result == ProgramFound::kOpened && !MayRun(Node)) {
      (void)close(*Fd);
      *Fd = -1;
      // As the exec would say of it, a directory included.
      *Error = EACCES;
      return ProgramFound::kFailed;
    }
  } else {
    const char* Path = getenv("PATH");
    // The C library's own search path when PATH is not set.
    if (Path == nullptr) Path = "/bin:/usr/bin";
    *Error = ENOENT;
    for (const char* Entry = Path;;) {
      const char* End = strchr(Entry, ':');
      const size_t Len =
          End == nullptr ? strlen(Entry) : static_cast<size_t>(End - Entry);
      const int Made = snprintf(Found, sizeof(Found), "%.*s/%s",
                                static_cast<int>(Len), Entry, Program);
      if (Len > 0 && Entry[0] == '/' && Made > 0 &&
          static_cast<size_t>(Made) < sizeof(Found)) {
        int Missed = 0;
        Result = OpenWalked(Found, Fd, &Node, Controlled, &Missed);
        if (Result == ProgramFound::kRefused) break;
        if (Result == ProgramFound::kOpened && MayRun(Node)) break;
        if (Result == ProgramFound::kOpened) (void)close(*Fd);
        *Fd = -1;
        Result = ProgramFound::kFailed;
      }
      if (End == nullptr) break;
      Entry = End + 1;
    }
    if (Result == ProgramFound::kFailed) Found[0] = '\0';
  }
  if (Result == ProgramFound::kRefused) {
    Refusal->Why = ProgramRefusal::kLink;
    return Result;
  }
  if (Result != ProgramFound::kOpened) return Result;
  if (OthersCanWrite(*Fd, Node)) {
    Refusal->Why = ProgramRefusal::kWritable;
  } else if (Controlled[0] != '\0') {
    Refusal->Why = ProgramRefusal::kUnderFolder;
    (void)CopyBounded(Refusal->Folder, Controlled);
  } else {
    return ProgramFound::kOpened;
  }
  (void)close(*Fd);
  *Fd = -1;
  return ProgramFound::kRefused;
}

void ReportProgramRefused(const char* Found, const ProgramRefusal& Refusal) {
  switch (Refusal.Why) {
    case ProgramRefusal::kLink:
      printf("Refused %s: a link another user owns or can replace \n",
             Shown(Found).Text);
      break;
    case ProgramRefusal::kWritable:
      printf("Refused %s: a program another user can write \n",
             Shown(Found).Text);
      break;
    case ProgramRefusal::kUnderFolder:
      printf(
          "Refused %s: a program under %s, a folder another user can write \n",
          Shown(Found).Text, Shown(Refusal.Folder).Text);
      break;
    case ProgramRefusal::kNone:
      return;
  }
  (void)fflush(stdout);
}

void ExecProgram(int Fd, char* const Argv[]) {
  // A script's interpreter reads it as /dev/fd/N: the descriptor must
  // survive the exec (a program that is no script never sees it, as it
  // runs with the same descriptor left open and harmless).
  (void)fcntl(Fd, F_SETFD, 0);
  (void)syscall(SYS_execveat, Fd, "", Argv, environ, AT_EMPTY_PATH);
  if (errno != ENOSYS) return;
  // A kernel or an emulator without execveat: the same open file, through
  // its link in /proc (the number spelt out here: no formatting in a
  // child that another thread may have forked).
  char Proc[32] = "/proc/self/fd/";
  char Digits[12];
  size_t Count = 0;
  for (auto Left = static_cast<unsigned>(Fd); Count == 0 || Left > 0;
       Left /= 10) {
    Digits[Count++] = static_cast<char>('0' + Left % 10);
  }
  size_t At = strlen(Proc);
  while (Count > 0) Proc[At++] = Digits[--Count];
  Proc[At] = '\0';
  (void)execve(Proc, Argv, environ);
}

bool HandOversAllowed(const Settings& Options) {
  if (Options.HandOverProgram[0] == '\0') return true;
  char Found[kProgramPathSize];
  ProgramRefusal Refusal;
  int Fd = -1;
  int Error = 0;
  const ProgramFound Result =
      OpenProgram(Options.HandOverProgram, Found, &Fd, &Error, &Refusal);
  if (Result == ProgramFound::kOpened) (void)close(Fd);
  if (Result == ProgramFound::kRefused) {
    ReportProgramRefused(Found, Refusal);
    return false;
  }
  // A log that cannot be opened is told by its open.
  if (LogIsStream() ||
      TheLogFolder().Open(gLogOutputFile) != NamedOpen::kOpened) {
    return true;
  }
  const char* Controlled = TheLogFolder().Controlled();
  if (Controlled[0] != '\0') {
    printf(
        "Refused -z for %s: %s is a folder another user can write (chmod +t it, or use a folder of this program's user) \n",
        Shown(gLogOutputFile).Text, Shown(Controlled).Text);
    return false;
  }
  char Blocked[kPathSize];
  if (StateNameBlocked(Options, Blocked)) {
    printf(
        "Refused -a for %s: %s is another user's and cannot be replaced (have it removed, or use a folder of this program's user) \n",
        Shown(gLogOutputFile).Text, Shown(Blocked).Text);
    return false;
  }
  return true;
}
