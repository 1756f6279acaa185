// The hand-over of closed pieces (-z): each piece, in order and once, is
// given to a program of the user's as its only argument, without a shell.
// One runs at a time and the rest wait as a range of piece numbers, so a
// slow or hanging program costs the capture nothing.
#include "folder/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "folder/folder.h"
#include "folder/leftover.h"
#include "folder/logfile.h"
#include "folder/program.h"
#include "pathwalk.h"
#include "runevents.h"
#include "shown.h"

namespace {

// How long the end of a capture waits before saying it waits.
constexpr long long kDrainNoticeMs = 1000;
constexpr int kDrainTickMs = 50;
// How long the end of a capture gives the hand-overs, the running one and
// the queue together, before what is left goes to the next start: one stop
// request always ends the capture within it, whatever the hand-overs do.
constexpr long long kStopGraceMs = 5000;
// Hand-overs left at the end that the console names, before their count.
constexpr int kNamedAtEnd = 3;
// How long a hand-over stopped at the end has to end before it is killed.
constexpr long long kStopKillMs = 1000;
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

// Added to the umask of a program the capture starts.
constexpr mode_t kHandOverUmask = 027;

// The signals the capture ignores, which a program it starts must not.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGTTOU, SIGUSR1, SIGUSR2};

// The child's side of Launch, between the fork and the exec: only calls
// that are safe there. What failed is written to Report.
[[noreturn]] void ExecHandOver(int Program, char* const Argv[],
                               bool DieWithCapture, pid_t Capture, int Report) {
  // Not a reader of the keyboard, and not in the capture's process group:
  // a Ctrl-C meant for the capture does not cut a hand-over short.
  (void)setpgid(0, 0);
  const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (Null >= 0) (void)dup2(Null, 0);
  for (const int Signal : kDefaultSignals) (void)signal(Signal, SIG_DFL);
  // Its files are made as the capture's are: not for others to read.
  const mode_t Mask = umask(kHandOverUmask);
  (void)umask(Mask | kHandOverUmask);
  sigset_t NoMask;
  (void)sigemptyset(&NoMask);
  (void)sigprocmask(SIG_SETMASK, &NoMask, nullptr);
  // A hand-over that the next start repeats must not outlive a killed
  // capture, or both would move the same piece at once.
  // (An emulator may not pass the request on; the program then runs as it
  // would without.) A capture killed before the request leaves no parent
  // to die with: the program does not start.
  if (DieWithCapture) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != Capture) _exit(127);
  }
  ExecProgram(Program, Argv);
  const int ExecErrno = errno;
  (void)write(Report, &ExecErrno, sizeof(ExecErrno));
  _exit(127);
}

// Starts Program on Name: the child, or -1 with the error number in
// *Error when it cannot be started (EPERM, with the reason in *Refusal, for a
// program another user could have put there or changed). The file judged
// is the file started. The exec's failure comes back through a pipe that
// the exec closes, so it is known whatever runs the program.
pid_t Launch(const char* Program, const char* Name, bool DieWithCapture,
             int* Error, char (&Found)[kProgramPathSize],
             ProgramRefusal* Refusal) {
  int Opened = -1;
  const ProgramFound Result =
      OpenProgram(Program, Found, &Opened, Error, Refusal);
  if (Result == ProgramFound::kRefused) *Error = EPERM;
  if (Result != ProgramFound::kOpened) return -1;
  int Report[2];
  if (pipe2(Report, O_CLOEXEC) != 0) {
    *Error = errno;
    (void)close(Opened);
    return -1;
  }
  char* Argv[] = {const_cast<char*>(Program), const_cast<char*>(Name), nullptr};
  const pid_t Capture = getpid();
  const pid_t Child = fork();
  if (Child == 0) {
    (void)close(Report[0]);
    ExecHandOver(Opened, Argv, DieWithCapture, Capture, Report[1]);
  }
  const int ForkErrno = errno;
  (void)close(Report[1]);
  (void)close(Opened);
  if (Child < 0) {
    (void)close(Report[0]);
    *Error = ForkErrno;
    return -1;
  }
  // Set on both sides: whichever runs first, the group exists before a
  // stop is sent to it.
  (void)setpgid(Child, Child);
  int ExecErrno = 0;
  ssize_t Got = 0;
  do {
    Got = read(Report[0], &ExecErrno, sizeof(ExecErrno));
  } while (Got < 0 && errno == EINTR);
  (void)close(Report[0]);
  if (Got == static_cast<ssize_t>(sizeof(ExecErrno))) {
    int Status = 0;
    (void)waitpid(Child, &Status, 0);
    *Error = ExecErrno != 0 ? ExecErrno : ENOEXEC;
    return -1;
  }
  *Error = 0;
  return Child;
}

}  // namespace

HandOvers::HandOvers(const Settings& Options, RunEvents& Events, int First,
                     const KeptState& Kept)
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
  if (Kept.State == KeptState::How::kNone ||
      !StatePathOf(Options, StatePath_)) {
    StatePath_[0] = '\0';
    return;
  }
  // The capture holds the log: no other run of it is saving a state now.
  RemoveStaleTemporaries(StatePath_);
  // What an earlier run left waiting goes first. Without a state file
  // (the first run with -a and -z) the earlier pieces count as handed over,
  // but for the active file this start closed, which no run could hand
  // over; and the state is kept from now on, so that a run killed before
  // its first hand-over still leaves it. A state gone while its copy is
  // there was lost: every piece goes again.
  switch (Kept.State) {
    case KeptState::How::kRead:
      if (!LoadState(Kept.Text, First)) SetStateAside(First);
      break;
    case KeptState::How::kLost:
      SetStateAside(First);
      break;
    case KeptState::How::kMissing:
      if (Kept.Copy.How != KeptNumber::kMissing) {
        printf(
            "Hand-over state %s missing: every piece is handed over again \n",
            Shown(StatePath_).Text);
        (void)fflush(stdout);
        Events_.HandOverStateSetAside(StatePath_, "");
        HandAllAgain(First);
        break;
      }
      FromEarlierActive(First);
      break;
    case KeptState::How::kForeign:
      printf("Ignored %s: not a regular file of this program's user \n",
             Shown(StatePath_).Text);
      (void)fflush(stdout);
      FromEarlierActive(First);
      break;
    case KeptState::How::kNone:
      break;
  }
  SaveState();
}

void HandOvers::FromEarlierActive(int First) {
  uint64_t Bytes = 0;
  const ClosedPiece* Earlier = EarlierActiveClosed(&Bytes);
  if (Earlier != nullptr && Earlier->Number < First) Next_ = Earlier->Number;
}

bool HandOvers::LoadState(const StateText& State, int First) {
  if (State.Next > First) return false;
  Next_ = State.Next;
  // What a killed run's hand-over left running ends before anything is
  // handed over again: never two hand-overs of one piece at once.
  if (State.Group > 0 && !EndLeftOverGroup(State.Group, State.GroupStart)) {
    printf("Hand-over of an earlier run still running: process group %d \n",
           State.Group);
    (void)fflush(stdout);
  }
  // Files of earlier versions name the running piece as the next one.
  if (State.Running >= 0 && State.Running < State.Next) {
    (void)Owed_.AddDue(State.Running, true);
  } else {
    Repeated_ = State.Running;
  }
  for (int i = 0; i < State.OwedCount; ++i) {
    if (State.Owed[i] < State.Next && State.Owed[i] != State.Running) {
      (void)Owed_.AddDue(State.Owed[i], false);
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
  HandAllAgain(First);
}

void HandOvers::HandAllAgain(int First) {
  // At least once: a repeat, never a loss.
  const int Oldest = OldestPieceNumber();
  Next_ = Oldest >= 0 && Oldest < First ? Oldest : First;
  AgainBelow_ = First;
}

void HandOvers::SaveState() {
  if (StatePath_[0] == '\0') return;
  char Text[kStateTextSize];
  int Length = snprintf(Text, sizeof(Text), "next %d running %d last %d", Next_,
                        RunningNumber_, gLogFileNumber);
  if (Length <= 0) return;
  if (Running_ > 0 && RunningStart_ > 0) {
    Length +=
        snprintf(Text + Length, sizeof(Text) - static_cast<size_t>(Length),
                 " group %d %llu", Running_, RunningStart_);
  }
  if (Owed_.Count() > 0) {
    Length += snprintf(Text + Length,
                       sizeof(Text) - static_cast<size_t>(Length), " owed");
    for (int i = 0; i < Owed_.Count(); ++i) {
      Length +=
          snprintf(Text + Length, sizeof(Text) - static_cast<size_t>(Length),
                   " %d", Owed_.At(i).Number);
    }
  }
  Length +=
      snprintf(Text + Length, sizeof(Text) - static_cast<size_t>(Length), "\n");
  // 32 owed numbers of 11 characters and the rest always fit.
  if (static_cast<size_t>(Length) >= sizeof(Text)) return;
  // Whole on the disk before it takes the name, and the name on the disk
  // before the hand-over starts or the next one does.
  int Error = ReplaceDurably(StatePath_, Text, static_cast<size_t>(Length));
  // The number past every name used, kept twice: numbering never goes back
  // when the state is lost, or cannot be saved.
  if (gLogFileNumber != CopiedLast_) {
    char Copy[kCopyPathSize];
    char Last[32];
    const int CopyLength =
        snprintf(Last, sizeof(Last), "last %d\n", gLogFileNumber);
    const int CopyError =
        !CopyPathOf(StatePath_, Copy) || CopyLength <= 0
            ? ENAMETOOLONG
            : ReplaceDurably(Copy, Last, static_cast<size_t>(CopyLength));
    if (CopyError == 0) CopiedLast_ = gLogFileNumber;
    if (Error == 0) Error = CopyError;
  }
  if (Error != 0 && !SaveFailedTold_) {
    printf("Hand-over state %s cannot be saved: %s \n", Shown(StatePath_).Text,
           strerror(Error));
    (void)fflush(stdout);
    SaveFailedTold_ = true;
  }
}

bool HandOvers::Spawn(const char* Name, int Number, bool Again) {
  if (Again) Events_.HandOverRepeated(Name);
  RunningNumber_ = Number;
  SaveState();
  int Error = 0;
  char Found[kProgramPathSize];
  ProgramRefusal Refusal;
  const pid_t Child =
      Launch(Program_, Name, StatePath_[0] != '\0', &Error, Found, &Refusal);
  if (Refusal.Why != ProgramRefusal::kNone && !UnsafeTold_) {
    ReportProgramRefused(Found, Refusal);
    UnsafeTold_ = true;
  }
  if (Child < 0) {
    printf("Hand-over of %s failed: %s \n", Shown(Name).Text, strerror(Error));
    (void)fflush(stdout);
    Events_.HandOverEnded(Name, strerror(Error));
    RunningNumber_ = -1;
    return false;
  }
  Running_ = Child;
  (void)CopyBounded(RunningName_, Name);
  // Its group is kept for the next start, should this run be killed.
  if (StatePath_[0] != '\0') {
    RunningStart_ = ProcessStartTime(Child);
    SaveState();
  }
  return true;
}

void HandOvers::Failed(const char* Name, int Number, int DelayMs) {
  // A piece the budget removed meanwhile is given up there, not owed.
  if (Number < SkipBelow_ && PieceFileState(Name) != PieceFile::kOwn) return;
  if (!Owed_.Fail(Number, DelayMs, MonotonicMs())) return;
  printf("Hand-over of %s owed: next try in %d s \n", Shown(Name).Text,
         OwedPieces::NextDelay(DelayMs) / 1000);
  (void)fflush(stdout);
  TellOwed();
}

bool HandOvers::IsOwed(int Number) const {
  for (int i = 0; i < Owed_.Count(); ++i) {
    if (Owed_.At(i).Number == Number) return true;
  }
  return false;
}

void HandOvers::TellOwed() {
  if (Owed_.Count() == OwedTold_) return;
  OwedTold_ = Owed_.Count();
  Events_.HandOversOwed(OwedTold_);
}

void HandOvers::Removed(int Number) {
  for (int i = 0; i < Owed_.Count(); ++i) {
    char Name[kNumberedNameSize];
    if (Owed_.At(i).Number != Number || !FormNumberedName(Name, Number)) {
      continue;
    }
    printf("Hand-over of %s given up: the piece was removed \n",
           Shown(Name).Text);
    (void)fflush(stdout);
    Events_.HandOverEnded(Name, "given up");
    (void)Owed_.Take(i);
    SaveState();
    TellOwed();
    return;
  }
}

void HandOvers::StopRunningPiece() {
  if (Running_ <= 0) return;
  // Killed at once: the capture is short of room now, and a copy cut short
  // is the program's to clean up at its next try of another piece.
  (void)kill(-Running_, SIGKILL);
  int Status = 0;
  (void)waitpid(Running_, &Status, 0);
  Running_ = -1;
  RunningNumber_ = -1;
  printf("Hand-over of %s stopped: its piece is removed to keep free space \n",
         Shown(RunningName_).Text);
  (void)fflush(stdout);
  Events_.HandOverEnded(RunningName_, "stopped");
  SaveState();
}

HandOvers::TryEnd HandOvers::TryPiece(int Number, int DelayMs, bool Again,
                                      bool Owed) {
  RunningDelayMs_ = DelayMs;
  char Name[kNumberedNameSize];
  if (!FormNumberedName(Name, Number)) return TryEnd::kPassed;
  const PieceFile Found = PieceFileState(Name);
  if (Found == PieceFile::kForeign) {
    // Nor is a file the program did not make, whatever its name.
    printf("Refused %s: not a regular file of this program's user \n",
           Shown(Name).Text);
    (void)fflush(stdout);
    return TryEnd::kPassed;
  }
  if (Found == PieceFile::kMissing) {
    // An earlier run's piece that its budget removed has nothing left to
    // hand over; any other piece that is gone (an earlier try, or a killed
    // run's, moved it away, say) is said, and never handed over as a name.
    if (Number >= FirstOfRun_ || Owed || Again) {
      printf("Hand-over of %s given up: the piece is already gone \n",
             Shown(Name).Text);
      (void)fflush(stdout);
      Events_.HandOverEnded(Name, "gone");
    }
    return TryEnd::kPassed;
  }
  if (Spawn(Name, Number, Again)) return TryEnd::kStarted;
  Failed(Name, Number, DelayMs);
  return TryEnd::kFailed;
}

void HandOvers::StartNext() {
  if (Program_[0] == '\0') return;
  // A new piece took a number: kept before anything hands it over.
  if (StatePath_[0] != '\0' && gLogFileNumber != CopiedLast_) SaveState();
  if (Next_ < SkipBelow_) {
    Next_ = SkipBelow_;
    SaveState();
  }
  if (Running_ >= 0) return;
  // One program at most a call, started or not: a program that cannot be
  // started costs the capture one try, never a loop. Pieces passed over
  // (gone, not the program's own) start nothing and are passed at once.
  for (;;) {
    const int Due = Owed_.Due(MonotonicMs());
    if (Due >= 0) {
      const OwedPieces::Entry Entry = Owed_.Take(Due);
      (void)TryPiece(Entry.Number, Entry.DelayMs, Entry.Again, true);
      SaveState();
      TellOwed();
      return;
    }
    if (Next_ < gLogFileNumber && !Owed_.Full()) {
      const int Number = Next_++;
      const bool Again = Number == Repeated_ || Number < AgainBelow_;
      const TryEnd Result = TryPiece(Number, 0, Again, false);
      if (Result != TryEnd::kStarted) SaveState();
      if (Result != TryEnd::kPassed) return;
      continue;
    }
    if (ActivePending_ && !ActiveStarted_) {
      ActiveStarted_ = true;
      // The active file is checked like any piece: never a name that leads
      // elsewhere.
      if (PieceFileState(gLogOutputFile) == PieceFile::kOwn) {
        (void)Spawn(gLogOutputFile, -1, false);
      } else {
        printf("Refused %s: not a regular file of this program's user \n",
               Shown(gLogOutputFile).Text);
        (void)fflush(stdout);
      }
    }
    return;
  }
}

bool HandOvers::Drained() const {
  return Running_ < 0 && Next_ >= gLogFileNumber &&
         (!ActivePending_ || ActiveStarted_);
}

void HandOvers::Reap() {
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
      // the others owed go now, oldest first, one a call.
      if (Number >= 0 && RunningDelayMs_ > 0) Owed_.AllDue(MonotonicMs());
    } else if (Number >= 0) {
      Failed(RunningName_, Number, RunningDelayMs_);
    }
    // The active file is not a numbered piece.
    if (Number >= 0) SaveState();
  }
}

int HandOvers::Done() const {
  return Program_[0] == '\0' ? gLogFileNumber : Next_;
}

void HandOvers::StopRunning() {
  (void)kill(-Running_, SIGTERM);
  const long long Since = MonotonicMs();
  int Status = 0;
  while (waitpid(Running_, &Status, WNOHANG) == 0) {
    if (MonotonicMs() - Since >= kStopKillMs) {
      (void)kill(-Running_, SIGKILL);
      (void)waitpid(Running_, &Status, 0);
      break;
    }
    (void)poll(nullptr, 0, 10);
  }
  (void)kill(-Running_, SIGKILL);
  Running_ = -1;
}

void HandOvers::LeaveUnfinished() {
  // With -a the state file still names each of them: the next start hands
  // them over. The console names the first few and counts them all; the
  // journal names each.
  int Left = 0;
  const auto Leave = [&](const char* Name) {
    if (Left < kNamedAtEnd) {
      printf("Hand-over of %s left unfinished \n", Shown(Name).Text);
    }
    Events_.HandOverEnded(Name, "left");
    ++Left;
  };
  if (Running_ > 0) {
    Leave(RunningName_);
    if (StatePath_[0] != '\0') StopRunning();
  }
  char Name[kNumberedNameSize];
  for (int i = 0; i < Owed_.Count(); ++i) {
    if (FormNumberedName(Name, Owed_.At(i).Number)) Leave(Name);
  }
  for (int Number = Next_; Number < gLogFileNumber; ++Number) {
    if (FormNumberedName(Name, Number)) Leave(Name);
  }
  if (ActivePending_ && !ActiveStarted_) Leave(gLogOutputFile);
  if (Left > 1 && StatePath_[0] != '\0') {
    printf("%d hand-overs left unfinished, for the next start \n", Left);
  } else if (Left > 1) {
    printf("%d hand-overs left unfinished \n", Left);
  }
  (void)fflush(stdout);
}

void HandOvers::Finish(bool (*StopAsked)()) {
  if (Program_[0] == '\0') return;
  // With -a the active file is handed over as a numbered piece from the
  // next start, which closes it as one: never twice, never under the
  // active file's name that every run shares.
  ActivePending_ = !LogIsStream() && StatePath_[0] == '\0';
  const long long Start = MonotonicMs();
  bool Told = false;
  for (;;) {
    Poll();
    if (Drained() && Owed_.Count() == 0) return;
    // Owed pieces that are not due wait for the next start.
    if (Drained() && Owed_.Due(MonotonicMs()) < 0) break;
    if (StopAsked()) break;
    const long long Now = MonotonicMs();
    // One bound for the whole end, however many pieces wait or fail.
    if (Now - Start >= kStopGraceMs) break;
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
