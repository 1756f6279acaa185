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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folder.h"
#include "shown.h"

namespace {

// How long the end of a capture waits before saying it waits.
constexpr long long kDrainNoticeMs = 1000;
constexpr int kDrainTickMs = 50;
// How long a hand-over may still run after the stop before it is left to
// itself (and, with -a, to the next start): one stop request always ends
// the capture.
constexpr long long kStopGraceMs = 5000;
// The delays between the tries of a failed hand-over: a second, doubling
// to five minutes.
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 300000;
// Room for the state's text: its numbers and every owed piece.
constexpr size_t kStateTextSize = 512;

// The state file's contents: "next N running R last L owed A B ...", the
// last two parts missing in files of earlier versions.
struct StateText {
  int Next = -1;
  int Running = -1;
  int Last = 0;
  int Owed[HandOvers::kMaxOwed] = {};
  int OwedCount = 0;
};

bool ReadWord(const char*& At, const char* Word) {
  const size_t Len = strlen(Word);
  if (strncmp(At, Word, Len) != 0) return false;
  At += Len;
  return true;
}

// A number of at least Min after one space.
bool ReadNumber(const char*& At, long Min, int* Out) {
  if (*At != ' ') return false;
  ++At;
  if ((*At < '0' || *At > '9') && *At != '-') return false;
  char* End = nullptr;
  errno = 0;
  const long Value = strtol(At, &End, 10);
  if (errno != 0 || End == At || Value < Min || Value > INT_MAX) return false;
  *Out = static_cast<int>(Value);
  At = End;
  return true;
}

bool ParseState(const char* Text, StateText& Out) {
  const char* At = Text;
  if (!ReadWord(At, "next") || !ReadNumber(At, 0, &Out.Next) ||
      !ReadWord(At, " running") || !ReadNumber(At, -1, &Out.Running)) {
    return false;
  }
  if (ReadWord(At, " last") && !ReadNumber(At, 0, &Out.Last)) return false;
  if (ReadWord(At, " owed")) {
    while (*At == ' ') {
      if (Out.OwedCount == HandOvers::kMaxOwed ||
          !ReadNumber(At, 0, &Out.Owed[Out.OwedCount])) {
        return false;
      }
      ++Out.OwedCount;
    }
  }
  return strcmp(At, "\n") == 0;
}

// The state file's name; false when there is none (no -a, no -z, a stream
// log) or it does not fit.
template <size_t N>
bool StatePathOf(const Settings& Options, char (&Path)[N]) {
  if (Options.HandOverProgram[0] == '\0' || !Options.AppendRuns ||
      LogIsStream()) {
    return false;
  }
  const int Made = snprintf(Path, N, "%s.handover", gLogOutputName);
  return Made > 0 && static_cast<size_t>(Made) < N;
}

// Reads the state file Path into Text; -1 with errno when it cannot be
// opened (EPERM for a file that is not a regular file of the program's
// user: another user's state could make a run hand over what it names),
// else the bytes read.
ssize_t ReadState(const char* Path, char (&Text)[kStateTextSize]) {
  const int Fd = TheLogFolder().OpenOwn(NameInFolder(Path), O_RDONLY);
  if (Fd < 0) return -1;
  const ssize_t Size = read(Fd, Text, sizeof(Text) - 1);
  (void)close(Fd);
  Text[Size > 0 ? Size : 0] = '\0';
  return Size < 0 ? 0 : Size;
}

// Written by the SIGCHLD handler: a hand-over may have ended. Until then a
// wait of the capture does not ask for it. One byte, so the store is atomic
// everywhere.
volatile bool gChildEnded = false;
static_assert(sizeof(gChildEnded) == 1, "the flag must be one byte");

extern "C" void chld_handler(int /*signo*/) { gChildEnded = true; }

// Tells how a hand-over ended; true when it succeeded.
bool ReportEnd(RunEvents& Events, const char* Name, int Status) {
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
  return strcmp(Result, "ok") == 0;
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

int KeptPieceNumber(const Settings& Options) {
  char Path[kPathSize + 16];
  char Text[kStateTextSize];
  StateText State;
  if (!StatePathOf(Options, Path) || ReadState(Path, Text) <= 0 ||
      !ParseState(Text, State)) {
    return 0;
  }
  return State.Last;
}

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
  if (!StatePathOf(Options, StatePath_)) {
    StatePath_[0] = '\0';
    return;
  }
  // What an earlier run left waiting goes first. Without a state file
  // (the first run with -a and -z) the earlier pieces count as handed over,
  // but for the active file this start closed, which no run could hand
  // over; and the state is kept from now on, so that a run killed before
  // its first hand-over still leaves it.
  char Text[kStateTextSize];
  if (ReadState(StatePath_, Text) < 0) {
    const int OpenErrno = errno;
    if (OpenErrno == EPERM) {
      printf("Ignored %s: not a regular file of this program's user \n",
             Shown(StatePath_).Text);
      (void)fflush(stdout);
    }
    if (OpenErrno != ENOENT && OpenErrno != EPERM) {
      SetStateAside(First);
    } else {
      uint64_t Bytes = 0;
      const ClosedPiece* Earlier = EarlierActiveClosed(&Bytes);
      if (Earlier != nullptr && Earlier->Number < First) {
        Next_ = Earlier->Number;
      }
    }
    SaveState();
    return;
  }
  if (!LoadState(First)) {
    SetStateAside(First);
    SaveState();
  }
}

bool HandOvers::LoadState(int First) {
  char Text[kStateTextSize];
  StateText State;
  if (ReadState(StatePath_, Text) <= 0 || !ParseState(Text, State) ||
      State.Next > First) {
    return false;
  }
  Next_ = State.Next;
  // Files of earlier versions name the running piece as the next one.
  if (State.Running >= 0 && State.Running < State.Next) {
    Owed_[OwedCount_++] = {State.Running, 0, 0, true};
  } else {
    Repeated_ = State.Running;
  }
  for (int i = 0; i < State.OwedCount && OwedCount_ < kMaxOwed; ++i) {
    if (State.Owed[i] < State.Next && State.Owed[i] != State.Running) {
      Owed_[OwedCount_++] = {State.Owed[i], 0, 0, false};
    }
  }
  return true;
}

void HandOvers::SetStateAside(int First) {
  // Never deleted: it is put aside under a free name for whoever looks.
  char Aside[sizeof(StatePath_) + 8];
  bool Moved = false;
  for (int Try = 0; Try < 10 && !Moved; ++Try) {
    const int Made =
        Try == 0 ? snprintf(Aside, sizeof(Aside), "%s.bad", StatePath_)
                 : snprintf(Aside, sizeof(Aside), "%s.bad%d", StatePath_, Try);
    if (Made <= 0 || static_cast<size_t>(Made) >= sizeof(Aside)) break;
    const int Dir = TheLogFolder().Fd();
    Moved = Dir >= 0 && renameat2(Dir, NameInFolder(StatePath_), Dir,
                                  NameInFolder(Aside), RENAME_NOREPLACE) == 0;
    const int RenameErrno = errno;
    if (!Moved && RenameErrno != EEXIST) break;
  }
  if (Moved) {
    printf(
        "Hand-over state %s unreadable: put aside as %s, every piece is handed over again \n",
        Shown(StatePath_).Text, Shown(Aside).Text);
  } else {
    Aside[0] = '\0';
    printf("Hand-over state %s unreadable: every piece is handed over again \n",
           Shown(StatePath_).Text);
  }
  (void)fflush(stdout);
  Events_.HandOverStateSetAside(StatePath_, Aside);
  // At least once: a repeat, never a loss.
  const int Oldest = OldestPieceNumber();
  Next_ = Oldest >= 0 && Oldest < First ? Oldest : First;
  AgainBelow_ = First;
}

void HandOvers::SaveState() const {
  if (StatePath_[0] == '\0') return;
  char Temp[sizeof(StatePath_) + 4];
  char Text[kStateTextSize];
  const int Made = snprintf(Temp, sizeof(Temp), "%s.new", StatePath_);
  if (Made < 0 || static_cast<size_t>(Made) >= sizeof(Temp)) return;
  int Length = snprintf(Text, sizeof(Text), "next %d running %d last %d", Next_,
                        RunningNumber_, gLogFileNumber);
  if (Length <= 0) return;
  if (OwedCount_ > 0) {
    Length += snprintf(Text + Length,
                       sizeof(Text) - static_cast<size_t>(Length), " owed");
    for (int i = 0; i < OwedCount_; ++i) {
      Length +=
          snprintf(Text + Length, sizeof(Text) - static_cast<size_t>(Length),
                   " %d", Owed_[i].Number);
    }
  }
  Length +=
      snprintf(Text + Length, sizeof(Text) - static_cast<size_t>(Length), "\n");
  // 32 owed numbers of 11 characters and the rest always fit.
  if (static_cast<size_t>(Length) >= sizeof(Text)) return;
  // Whole on the disk before it takes the name, and the name on the disk
  // before the hand-over starts or the next one does.
  LogFolder& Folder = TheLogFolder();
  const char* TempName = NameInFolder(Temp);
  int Fd = Folder.CreateNew(TempName);
  // Left by a run killed while it saved.
  if (Fd < 0 && errno == EEXIST && Folder.Remove(TempName)) {
    Fd = Folder.CreateNew(TempName);
  }
  if (Fd < 0) {
    const int CreateErrno = errno;
    if (CreateErrno == EEXIST && !TempRefusedTold_) {
      printf("Refused %s: not a regular file of this program's user \n",
             Shown(Temp).Text);
      (void)fflush(stdout);
      TempRefusedTold_ = true;
    }
    return;
  }
  const bool Written =
      write(Fd, Text, static_cast<size_t>(Length)) == Length && fsync(Fd) == 0;
  (void)close(Fd);
  if (Written && Folder.Rename(TempName, NameInFolder(StatePath_))) {
    Folder.Sync();
  }
}

bool HandOvers::Spawn(const char* Name, int Number, bool Again) {
  if (Again) Events_.HandOverRepeated(Name);
  RunningNumber_ = Number;
  SaveState();
  int Error = 0;
  const pid_t Child = Launch(Program_, Name, &Error);
  if (Child < 0) {
    printf("Hand-over of %s failed: %s \n", Shown(Name).Text, strerror(Error));
    (void)fflush(stdout);
    Events_.HandOverEnded(Name, strerror(Error));
    RunningNumber_ = -1;
    return false;
  }
  Running_ = Child;
  RunningSinceMs_ = MonotonicMs();
  (void)CopyBounded(RunningName_, Name);
  return true;
}

void HandOvers::Failed(int Number) {
  // A piece the budget removed meanwhile is given up there, not owed.
  if (Number < SkipBelow_ || OwedCount_ == kMaxOwed) return;
  const int Delay = RunningDelayMs_ <= 0 ? kFirstRetryMs
                    : RunningDelayMs_ >= kLongestRetryMs / 2
                        ? kLongestRetryMs
                        : 2 * RunningDelayMs_;
  Owed_[OwedCount_++] = {Number, Delay, MonotonicMs() + Delay, false};
}

// Once any owed piece is due, the oldest goes first: the tries follow the
// order of the pieces, not of their failures.
int HandOvers::DueOwed(long long NowMs) const {
  int Oldest = -1;
  bool AnyDue = false;
  for (int i = 0; i < OwedCount_; ++i) {
    AnyDue = AnyDue || Owed_[i].DueMs <= NowMs;
    if (Oldest < 0 || Owed_[i].Number < Owed_[Oldest].Number) Oldest = i;
  }
  return AnyDue ? Oldest : -1;
}

void HandOvers::DropOwed(int Index) {
  for (int i = Index; i + 1 < OwedCount_; ++i) Owed_[i] = Owed_[i + 1];
  --OwedCount_;
}

void HandOvers::StartNext() {
  if (Next_ < SkipBelow_) {
    Next_ = SkipBelow_;
    SaveState();
  }
  // The budget removed pieces still owed: given up, each said.
  for (int i = 0; i < OwedCount_;) {
    char Name[kNumberedNameSize];
    if (Owed_[i].Number >= SkipBelow_ ||
        !FormNumberedName(Name, Owed_[i].Number)) {
      ++i;
      continue;
    }
    printf("Hand-over of %s given up: the piece was removed \n",
           Shown(Name).Text);
    (void)fflush(stdout);
    Events_.HandOverEnded(Name, "given up");
    DropOwed(i);
    SaveState();
  }
  while (Running_ < 0) {
    char Name[kNumberedNameSize];
    const int Due = DueOwed(MonotonicMs());
    if (Due >= 0) {
      const Owed Entry = Owed_[Due];
      DropOwed(Due);
      RunningDelayMs_ = Entry.DelayMs;
      if (!FormNumberedName(Name, Entry.Number)) continue;
      const PieceFile Found = PieceFileState(Name);
      if (Found == PieceFile::kForeign) {
        printf("Refused %s: not a regular file of this program's user \n",
               Shown(Name).Text);
        (void)fflush(stdout);
        SaveState();
        continue;
      }
      if (Found == PieceFile::kMissing) {
        printf("Hand-over of %s given up: the piece was removed \n",
               Shown(Name).Text);
        (void)fflush(stdout);
        Events_.HandOverEnded(Name, "given up");
        SaveState();
        continue;
      }
      if (!Spawn(Name, Entry.Number, Entry.Again)) {
        Failed(Entry.Number);
        SaveState();
      }
    } else if (Next_ < gLogFileNumber && OwedCount_ < kMaxOwed) {
      const int Number = Next_++;
      RunningDelayMs_ = 0;
      // An earlier run's piece that is gone (its budget removed it) has
      // nothing left to hand over.
      const bool Named = FormNumberedName(Name, Number);
      const PieceFile Found =
          Named ? PieceFileState(Name) : PieceFile::kMissing;
      // Nor is a file the program did not make, whatever its name.
      if (Found == PieceFile::kForeign) {
        printf("Refused %s: not a regular file of this program's user \n",
               Shown(Name).Text);
        (void)fflush(stdout);
      }
      if (!Named || Found == PieceFile::kForeign ||
          (Found == PieceFile::kMissing && Number < FirstOfRun_)) {
        SaveState();
        continue;
      }
      const bool Again = Number == Repeated_ || Number < AgainBelow_;
      if (!Spawn(Name, Number, Again)) {
        Failed(Number);
        SaveState();
      }
    } else if (ActivePending_ && !ActiveStarted_) {
      ActiveStarted_ = true;
      (void)Spawn(gLogOutputFile, -1, false);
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
    const int Number = RunningNumber_;
    RunningNumber_ = -1;
    if (ReportEnd(Events_, RunningName_, Status)) {
      // A try again succeeded: whatever kept the pieces back is over, and
      // the others owed go now, oldest first.
      if (Number >= 0 && RunningDelayMs_ > 0) {
        for (int i = 0; i < OwedCount_; ++i) Owed_[i].DueMs = 0;
      }
    } else if (Number >= 0) {
      Failed(Number);
    }
    // The active file is not a numbered piece.
    if (Number >= 0) SaveState();
  }
  StartNext();
}

int HandOvers::Done() const {
  if (Program_[0] == '\0') return gLogFileNumber;
  return Running_ > 0 && RunningNumber_ >= 0 && RunningNumber_ < Next_
             ? RunningNumber_
             : Next_;
}

void HandOvers::LeaveUnfinished() {
  // With -a the state file still names each of them: the next start hands
  // them over.
  if (Running_ > 0) {
    printf("Hand-over of %s left unfinished \n", Shown(RunningName_).Text);
    Events_.HandOverEnded(RunningName_, "left");
  }
  char Name[kNumberedNameSize];
  for (int i = 0; i < OwedCount_; ++i) {
    if (!FormNumberedName(Name, Owed_[i].Number)) continue;
    printf("Hand-over of %s left unfinished \n", Shown(Name).Text);
    Events_.HandOverEnded(Name, "left");
  }
  for (int Number = Next_; Number < gLogFileNumber; ++Number) {
    if (!FormNumberedName(Name, Number)) continue;
    printf("Hand-over of %s left unfinished \n", Shown(Name).Text);
    Events_.HandOverEnded(Name, "left");
  }
  if (ActivePending_ && !ActiveStarted_) {
    printf("Hand-over of %s left unfinished \n", Shown(gLogOutputFile).Text);
    Events_.HandOverEnded(gLogOutputFile, "left");
  }
  (void)fflush(stdout);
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
    if (Drained() && OwedCount_ == 0) return;
    if (Drained() || StopRequested()) break;
    const long long Now = MonotonicMs();
    if (Running_ > 0 &&
        Now - (RunningSinceMs_ > Start ? RunningSinceMs_ : Start) >=
            kStopGraceMs) {
      break;
    }
    if (!Told && Now - Start >= kDrainNoticeMs && Running_ > 0) {
      printf("Waiting for the hand-over of %s to finish \n",
             Shown(RunningName_).Text);
      (void)fflush(stdout);
      Told = true;
    }
    (void)poll(nullptr, 0, kDrainTickMs);
    (void)ConsoleFlushQueue();
  }
  LeaveUnfinished();
}
