// The hand-over of closed pieces (-z): each piece, in order and once, is
// given to a program of the user's as its only argument, without a shell.
// One runs at a time and the rest wait as a range of piece numbers, so a
// slow or hanging program costs the capture nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"

namespace {

// How long the end of a capture waits before saying it waits.
constexpr long long kDrainNoticeMs = 1000;
constexpr int kDrainTickMs = 50;

// The piece being handed over, or the next one.
int gHandNext = 0;
pid_t gHandRunning = -1;
char gHandRunningName[kNumberedNameSize] = "";
// The active file waits for the numbered pieces at the end.
bool gActivePending = false;
bool gActiveStarted = false;
RunEvents* gHandEvents = nullptr;
// The program of -z; empty for none.
const char* gHandProgram = "";

void ReportEnd(const char* Name, int Status) {
  char Result[32] = "ok";
  if (WIFEXITED(Status) && WEXITSTATUS(Status) != 0) {
    printf("Hand-over of %s failed: exit status %d \n", Name,
           WEXITSTATUS(Status));
    (void)snprintf(Result, sizeof(Result), "exit %d", WEXITSTATUS(Status));
  } else if (WIFSIGNALED(Status)) {
    printf("Hand-over of %s failed: killed by signal %d \n", Name,
           WTERMSIG(Status));
    (void)snprintf(Result, sizeof(Result), "signal %d", WTERMSIG(Status));
  }
  (void)fflush(stdout);
  gHandEvents->HandOverEnded(Name, Result);
}

// The error of starting the program, found before it is started: where
// posix_spawn cannot learn that the exec failed (under an emulator that
// forks for it) the program's absence would read as an exit status.
int CannotStart() {
  if (strchr(gHandProgram, '/') != nullptr) {
    return access(gHandProgram, X_OK) == 0 ? 0 : errno;
  }
  const char* Path = getenv("PATH");
  if (Path == nullptr) return 0;
  int Found = ENOENT;
  while (*Path != '\0') {
    const char* End = strchr(Path, ':');
    const size_t Len =
        End == nullptr ? strlen(Path) : static_cast<size_t>(End - Path);
    char Candidate[2 * kPathSize];
    const int Made = snprintf(Candidate, sizeof(Candidate), "%.*s/%s",
                              static_cast<int>(Len), Path, gHandProgram);
    if (Made > 0 && static_cast<size_t>(Made) < sizeof(Candidate) &&
        access(Candidate, X_OK) == 0) {
      Found = 0;
      break;
    }
    if (End == nullptr) break;
    Path = End + 1;
  }
  return Found;
}

// Starts the program on Name; false (reported) when it cannot be started.
bool Spawn(const char* Name) {
  const int Missing = CannotStart();
  if (Missing != 0) {
    printf("Hand-over of %s failed: %s \n", Name, strerror(Missing));
    (void)fflush(stdout);
    gHandEvents->HandOverEnded(Name, strerror(Missing));
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attributes;
  if (posix_spawn_file_actions_init(&Actions) != 0) return false;
  if (posix_spawnattr_init(&Attributes) != 0) {
    (void)posix_spawn_file_actions_destroy(&Actions);
    return false;
  }
  // Not a reader of the keyboard, and not in the capture's process group:
  // a Ctrl-C meant for the capture does not cut a hand-over short.
  (void)posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t Defaults;
  (void)sigemptyset(&Defaults);
  // Ignored by the capture, but not by the program.
  (void)sigaddset(&Defaults, SIGPIPE);
  (void)sigaddset(&Defaults, SIGTTOU);
  sigset_t NoMask;
  (void)sigemptyset(&NoMask);
  (void)posix_spawnattr_setsigdefault(&Attributes, &Defaults);
  (void)posix_spawnattr_setsigmask(&Attributes, &NoMask);
  (void)posix_spawnattr_setpgroup(&Attributes, 0);
  (void)posix_spawnattr_setflags(
      &Attributes,
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                         POSIX_SPAWN_SETPGROUP));
  char* Argv[] = {const_cast<char*>(gHandProgram), const_cast<char*>(Name),
                  nullptr};
  pid_t Child = -1;
  const int Error =
      posix_spawnp(&Child, gHandProgram, &Actions, &Attributes, Argv, environ);
  (void)posix_spawnattr_destroy(&Attributes);
  (void)posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) {
    printf("Hand-over of %s failed: %s \n", Name, strerror(Error));
    (void)fflush(stdout);
    gHandEvents->HandOverEnded(Name, strerror(Error));
    return false;
  }
  gHandRunning = Child;
  (void)CopyBounded(gHandRunningName, Name);
  return true;
}

// Starts the next hand-over when none runs.
void StartNext() {
  while (gHandRunning < 0) {
    char Name[kNumberedNameSize];
    if (gHandNext < gLogFileNumber) {
      if (!FormNumberedName(Name, gHandNext)) {
        ++gHandNext;
        continue;
      }
      if (!Spawn(Name)) ++gHandNext;
    } else if (gActivePending && !gActiveStarted) {
      gActiveStarted = true;
      (void)Spawn(gLogOutputFile);
    } else {
      return;
    }
  }
}

bool Drained() {
  return gHandRunning < 0 && gHandNext >= gLogFileNumber &&
         (!gActivePending || gActiveStarted);
}

}  // namespace

void HandOverStart(int First, const Settings& Options, RunEvents& Events) {
  gHandProgram = Options.HandOverProgram;
  gHandNext = First;
  gHandEvents = &Events;
}

void HandOverPoll() {
  if (gHandProgram[0] == '\0') return;
  if (gHandRunning > 0) {
    int Status = 0;
    if (waitpid(gHandRunning, &Status, WNOHANG) != gHandRunning) return;
    gHandRunning = -1;
    ReportEnd(gHandRunningName, Status);
    // The active file is not a numbered piece.
    if (!gActiveStarted) ++gHandNext;
  }
  StartNext();
}

int HandOverDone() {
  return gHandProgram[0] == '\0' ? gLogFileNumber : gHandNext;
}

void HandOverFinish() {
  if (gHandProgram[0] == '\0') return;
  gActivePending = !LogIsStream();
  const long long Start = MonotonicMs();
  bool Told = false;
  RearmStop();
  for (;;) {
    HandOverPoll();
    if (Drained()) return;
    if (StopRequested()) return;
    if (!Told && MonotonicMs() - Start >= kDrainNoticeMs) {
      printf("Waiting for the hand-over of %s to finish \n", gHandRunningName);
      (void)fflush(stdout);
      Told = true;
    }
    (void)poll(nullptr, 0, kDrainTickMs);
    (void)ConsoleFlushQueue();
  }
}
