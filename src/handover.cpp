// The hand-over of closed pieces (-z): each piece, in order and once, is
// given to a program of the user's as its only argument, without a shell.
// One runs at a time and the rest wait as a range of piece numbers, so a
// slow or hanging program costs the capture nothing.
#include "handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shown.h"

namespace {

// How long the end of a capture waits before saying it waits.
constexpr long long kDrainNoticeMs = 1000;
constexpr int kDrainTickMs = 50;

// Written by the SIGCHLD handler: a hand-over may have ended. Until then a
// wait of the capture does not ask for it. One byte, so the store is atomic
// everywhere.
volatile bool gChildEnded = false;
static_assert(sizeof(gChildEnded) == 1, "the flag must be one byte");

extern "C" void chld_handler(int /*signo*/) { gChildEnded = true; }

void ReportEnd(RunEvents& Events, const char* Name, int Status) {
  char Result[32] = "ok";
  if (WIFEXITED(Status) && WEXITSTATUS(Status) != 0) {
    printf("Hand-over of %s failed: exit status %d \n", Shown(Name).Text,
           WEXITSTATUS(Status));
    (void)snprintf(Result, sizeof(Result), "exit %d", WEXITSTATUS(Status));
  } else if (WIFSIGNALED(Status)) {
    printf("Hand-over of %s failed: killed by signal %d \n", Shown(Name).Text,
           WTERMSIG(Status));
    (void)snprintf(Result, sizeof(Result), "signal %d", WTERMSIG(Status));
  }
  (void)fflush(stdout);
  Events.HandOverEnded(Name, Result);
}

// The error of starting the program, found before it is started: where
// posix_spawn cannot learn that the exec failed (under an emulator that
// forks for it) the program's absence would read as an exit status. Found
// is what to start: the program's name when it holds a "/", else the file
// the lookup in PATH found when posix_spawnp would start that very file (a
// regular file in a named directory), else empty, left to posix_spawnp.
int CannotStart(const char* Program, char (&Found)[2 * kPathSize]) {
  Found[0] = '\0';
  if (strchr(Program, '/') != nullptr) {
    if (access(Program, X_OK) != 0) return errno;
    (void)CopyBounded(Found, Program);
    return 0;
  }
  const char* Path = getenv("PATH");
  if (Path == nullptr) return 0;
  for (const char* Entry = Path;;) {
    const char* End = strchr(Entry, ':');
    const size_t Len =
        End == nullptr ? strlen(Entry) : static_cast<size_t>(End - Entry);
    // An empty entry (a leading, doubled or trailing ":") is the current
    // directory, as the shell and posix_spawnp take it.
    const char* Dir = Len == 0 ? "." : Entry;
    const int DirLen = Len == 0 ? 1 : static_cast<int>(Len);
    char Candidate[2 * kPathSize];
    const int Made =
        snprintf(Candidate, sizeof(Candidate), "%.*s/%s", DirLen, Dir, Program);
    if (Made > 0 && static_cast<size_t>(Made) < sizeof(Candidate) &&
        access(Candidate, X_OK) == 0) {
      // posix_spawnp passes over a directory, and takes an empty entry
      // for the current directory.
      struct stat Node = {};
      if (Len > 0 && stat(Candidate, &Node) == 0 && S_ISREG(Node.st_mode)) {
        (void)CopyBounded(Found, Candidate);
      }
      return 0;
    }
    if (End == nullptr) break;
    Entry = End + 1;
  }
  return ENOENT;
}

// Starts Program on Name: the child, or -1 with the error number in
// *Error when it cannot be started.
pid_t Launch(const char* Program, const char* Name, int* Error) {
  char Found[2 * kPathSize];
  *Error = CannotStart(Program, Found);
  if (*Error != 0) return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attributes;
  *Error = posix_spawn_file_actions_init(&Actions);
  if (*Error != 0) return -1;
  *Error = posix_spawnattr_init(&Attributes);
  if (*Error != 0) {
    (void)posix_spawn_file_actions_destroy(&Actions);
    return -1;
  }
  // Not a reader of the keyboard, and not in the capture's process group:
  // a Ctrl-C meant for the capture does not cut a hand-over short.
  (void)posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t Defaults;
  (void)sigemptyset(&Defaults);
  // Ignored by the capture, but not by the program.
  (void)sigaddset(&Defaults, SIGPIPE);
  (void)sigaddset(&Defaults, SIGTTOU);
  (void)sigaddset(&Defaults, SIGUSR1);
  sigset_t NoMask;
  (void)sigemptyset(&NoMask);
  (void)posix_spawnattr_setsigdefault(&Attributes, &Defaults);
  (void)posix_spawnattr_setsigmask(&Attributes, &NoMask);
  (void)posix_spawnattr_setpgroup(&Attributes, 0);
  (void)posix_spawnattr_setflags(
      &Attributes,
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                         POSIX_SPAWN_SETPGROUP));
  char* Argv[] = {const_cast<char*>(Program), const_cast<char*>(Name), nullptr};
  pid_t Child = -1;
  // The lookup is done: posix_spawnp would repeat it with an exec for each
  // entry of PATH in the child, while the capture is held until the exec.
  *Error =
      Found[0] != '\0'
          ? posix_spawn(&Child, Found, &Actions, &Attributes, Argv, environ)
          : posix_spawnp(&Child, Program, &Actions, &Attributes, Argv, environ);
  (void)posix_spawnattr_destroy(&Attributes);
  (void)posix_spawn_file_actions_destroy(&Actions);
  return *Error == 0 ? Child : -1;
}

}  // namespace

HandOvers::HandOvers(const Settings& Options, RunEvents& Events, int First)
    : Program_(Options.HandOverProgram),
      Events_(Events),
      Next_(First),
      FirstOfRun_(First) {
  if (Program_[0] == '\0') return;
  struct sigaction Action = {};
  Action.sa_handler = chld_handler;
  Action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  (void)sigemptyset(&Action.sa_mask);
  (void)sigaction(SIGCHLD, &Action, nullptr);
  if (!Options.AppendRuns || LogIsStream()) return;
  const int Made =
      snprintf(StatePath_, sizeof(StatePath_), "%s.handover", gLogOutputName);
  if (Made < 0 || static_cast<size_t>(Made) >= sizeof(StatePath_)) {
    StatePath_[0] = '\0';
    return;
  }
  // What an earlier run left waiting goes first. Without a state file
  // (the first run with -a and -z) the earlier pieces count as handed over,
  // but for the active file this start closed, which no run could hand
  // over; and the state is kept from now on, so that a run killed before
  // its first hand-over still leaves it.
  const int Fd = open(StatePath_, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    uint64_t Bytes = 0;
    const ClosedPiece* Earlier = EarlierActiveClosed(&Bytes);
    if (Earlier != nullptr && Earlier->Number < First) Next_ = Earlier->Number;
    SaveState(-1);
    return;
  }
  char Text[64] = {};
  const ssize_t Size = read(Fd, Text, sizeof(Text) - 1);
  (void)close(Fd);
  int Next = -1;
  int Running = -1;
  if (Size > 0 && sscanf(Text, "next %d running %d", &Next, &Running) == 2 &&
      Next >= 0 && Next < First) {
    Next_ = Next;
    Repeated_ = Running;
  }
}

void HandOvers::SaveState(int Running) const {
  if (StatePath_[0] == '\0') return;
  char Temp[sizeof(StatePath_) + 4];
  char Text[48];
  const int Made = snprintf(Temp, sizeof(Temp), "%s.new", StatePath_);
  const int Length =
      snprintf(Text, sizeof(Text), "next %d running %d\n", Next_, Running);
  if (Made < 0 || static_cast<size_t>(Made) >= sizeof(Temp) || Length <= 0) {
    return;
  }
  // Whole on the disk before it takes the name, and the name on the disk
  // before the hand-over starts or the next one does.
  const int Fd =
      open(Temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (Fd < 0) return;
  const bool Written =
      write(Fd, Text, static_cast<size_t>(Length)) == Length && fsync(Fd) == 0;
  (void)close(Fd);
  if (Written && rename(Temp, StatePath_) == 0) SyncLogDirectory();
}

bool HandOvers::Spawn(const char* Name) {
  if (Next_ == Repeated_ && !ActiveStarted_) Events_.HandOverRepeated(Name);
  SaveState(ActiveStarted_ ? -1 : Next_);
  int Error = 0;
  const pid_t Child = Launch(Program_, Name, &Error);
  if (Child < 0) {
    printf("Hand-over of %s failed: %s \n", Shown(Name).Text, strerror(Error));
    (void)fflush(stdout);
    Events_.HandOverEnded(Name, strerror(Error));
    return false;
  }
  Running_ = Child;
  (void)CopyBounded(RunningName_, Name);
  return true;
}

void HandOvers::StartNext() {
  if (Next_ < SkipBelow_) {
    Next_ = SkipBelow_;
    SaveState(-1);
  }
  while (Running_ < 0) {
    char Name[kNumberedNameSize];
    if (Next_ < gLogFileNumber) {
      // An earlier run's piece that is gone (its budget removed it) has
      // nothing left to hand over.
      if (!FormNumberedName(Name, Next_) ||
          (Next_ < FirstOfRun_ && access(Name, F_OK) != 0)) {
        ++Next_;
        SaveState(-1);
        continue;
      }
      if (!Spawn(Name)) {
        ++Next_;
        SaveState(-1);
      }
    } else if (ActivePending_ && !ActiveStarted_) {
      ActiveStarted_ = true;
      (void)Spawn(gLogOutputFile);
    } else {
      return;
    }
  }
}

bool HandOvers::Drained() const {
  return Running_ < 0 && Next_ >= gLogFileNumber &&
         (!ActivePending_ || ActiveStarted_);
}

void HandOvers::Poll() {
  if (Program_[0] == '\0') return;
  if (Running_ > 0) {
    if (!gChildEnded) return;
    // Cleared before the look: an end signalled after it is looked at next.
    gChildEnded = false;
    int Status = 0;
    if (waitpid(Running_, &Status, WNOHANG) != Running_) return;
    Running_ = -1;
    ReportEnd(Events_, RunningName_, Status);
    // The active file is not a numbered piece.
    if (!ActiveStarted_) {
      ++Next_;
      SaveState(-1);
    }
  }
  StartNext();
}

int HandOvers::Done() const {
  return Program_[0] == '\0' ? gLogFileNumber : Next_;
}

void HandOvers::Finish() {
  if (Program_[0] == '\0') return;
  // With -a the active file is handed over as a numbered piece from the
  // next start, which closes it as one: never twice, never under the
  // active file's name that every run shares.
  ActivePending_ = !LogIsStream() && StatePath_[0] == '\0';
  const long long Start = MonotonicMs();
  bool Told = false;
  RearmStop();
  for (;;) {
    Poll();
    if (Drained()) return;
    if (StopRequested()) return;
    if (!Told && MonotonicMs() - Start >= kDrainNoticeMs) {
      printf("Waiting for the hand-over of %s to finish \n",
             Shown(RunningName_).Text);
      (void)fflush(stdout);
      Told = true;
    }
    (void)poll(nullptr, 0, kDrainTickMs);
    (void)ConsoleFlushQueue();
  }
}
