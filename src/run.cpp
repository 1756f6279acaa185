// Capture run: start-up, the port's raw settings, stop requests, the capture
// loop and shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"

namespace {

// Longest wait for the port between two stop tests: a key or a signal ends
// an idle capture within about this time.
constexpr int kIdleWaitMs = 50;
// The oldest byte the log stream may hold unflushed, so that "tail -F"
// shows the capture and a killed run loses little; while data flows fast
// that is one flush a second, not one a chunk.
constexpr long long kFlushAgeMs = 1000;
// Longest pause between two attempts to reopen a port that went away; a
// change on the way to it ends the pause at once.
constexpr int kReconnectIntervalMs = 200;
// While data flows, the status line and the journal look at the clock
// once in this many chunks, besides the first chunk after each wait.
constexpr int kChunksPerTick = 32;

// A closed standard descriptor would be handed to the port or the log by
// the next open, and the key poll or a message would then hit it.
void EnsureStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int NullFd = open("/dev/null", O_RDWR);
    if (NullFd > 2) (void)close(NullFd);
  }
}

bool IgnoredAtStart(int Sig) {
  struct sigaction Current = {};
  if (sigaction(Sig, nullptr, &Current) != 0) return false;
  return Current.sa_handler == SIG_IGN;
}

// Places the bytes read so far in time: the status line and the journal's
// marks, each at most about once a second.
void TickProgress() {
  StatusTick();
  JournalTick();
}

// After each wait, whether the port is quiet or gone: the console's queued
// lines, a move of the terminal, finished hand-overs and the disk budget.
void AfterWait() {
  if (ConsolePending()) (void)ConsoleFlushQueue();
  RecheckTerminal();
  HandOverPoll();
  BudgetTrim();
}

// Errors of a read that mean the device itself is gone.
bool PortGone(ssize_t Size, int ReadErrno) {
  return Size < 0 &&
         (ReadErrno == EIO || ReadErrno == ENXIO || ReadErrno == ENODEV);
}

// Waits until the port has something to read, the timeout passes or a
// signal arrives, so that a silent modem costs no CPU. True when the port
// reports a hang-up or an error.
bool WaitForPort(int Port) {
  pollfd Entry = {Port, POLLIN, 0};
  const int Ready = poll(&Entry, 1, kIdleWaitMs);
  return Ready > 0 && (Entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A pseudo-terminal whose other side closed: its number is free for the
// next terminal opened anywhere once this capture lets go of it.
bool PtyClosed(int Held) {
  pollfd Entry = {Held, POLLIN, 0};
  return poll(&Entry, 1, 0) > 0 && (Entry.revents & POLLHUP) != 0;
}

// Whether the port's path leads to something this capture may take back.
// For each device it refuses, it says once why the capture keeps waiting.
bool MayReturn(const PortIdentity& Was, dev_t& Refused, RunEvents& Events) {
  const ReturnVerdict Verdict = JudgeReturn(Was, gDiagModemPort);
  if (Verdict == ReturnVerdict::kNotThere) return false;
  struct stat Node = {};
  // Whatever else is wrong with the path, the open finds and keeps quiet.
  if (stat(gDiagModemPort, &Node) != 0)
    return Verdict == ReturnVerdict::kMayOpen;
  char Leader[kProcessNameSize] = {};
  const pid_t Session =
      Verdict == ReturnVerdict::kMayOpen ? SessionOfTerminal(Node, Leader) : 0;
  if (Verdict == ReturnVerdict::kMayOpen && Session == 0) return true;
  if (Node.st_rdev == Refused) return false;
  Refused = Node.st_rdev;
  char Device[PATH_MAX];
  const char* Resolved = realpath(gDiagModemPort, Device);
  if (Session > 0) {
    printf("Diag port %s is the controlling terminal of session %d (%s) \n",
           gDiagModemPort, static_cast<int>(Session), Leader);
    Events.PortWaiting("session-terminal", Resolved);
  } else {
    printf(
        "Diag port %s leads to another pseudo-terminal, %s: waiting for its "
        "link to be made anew \n",
        gDiagModemPort, Resolved != nullptr ? Resolved : "?");
    Events.PortWaiting("pty-not-relinked", Resolved);
  }
  (void)fflush(stdout);
  return false;
}

// The reconnect line: plain when the same device came back, naming both
// when the path now leads to another one.
void ReportReturn(const PortIdentity& Was, const PortIdentity& Now) {
  if (SameDevice(Was, Now)) {
    printf("Diag port %s reconnected \n", gDiagModemPort);
  } else {
    char NowText[kDeviceTextSize];
    char WasText[kDeviceTextSize];
    DescribeDevice(Now, NowText);
    DescribeDevice(Was, WasText);
    printf("Diag port %s reconnected to another device: %s, was %s \n",
           gDiagModemPort, NowText, WasText);
  }
  (void)fflush(stdout);
}

// Lets go of a port that went away and opens the same path again once it
// is back, following the path each time (a re-enumerated modem gets a new
// device node). Identity is the device the port was, and becomes the one
// it is. Returns the new descriptor, or -1 when a stop request came first.
int AwaitPortReturn(int Port, PortIdentity& Identity, RunEvents& Events) {
  // A pseudo-terminal is held while the capture waits: its number then
  // stays taken, and no stranger's terminal can appear under its name. A
  // real device is let go, so that the modem comes back under the same
  // name.
  const int Held = Identity.Pty ? Port : -1;
  if (Held < 0) {
    (void)close(Port);
  } else {
    // Its lock would keep this capture's own reopen out.
    (void)flock(Held, LOCK_UN);
  }
  const long long LostSinceMs = MonotonicMs();
  printf("Diag port %s lost, waiting for it to return \n", gDiagModemPort);
  Events.PortLost();
  // Reached by its number, not through a link that a bridge would make
  // anew, a closed pseudo-terminal never comes back.
  if (Held >= 0 && Identity.LinkCount == 0 && PtyClosed(Held)) {
    printf(
        "Diag port %s was a pseudo-terminal that closed: its number is not "
        "reopened \n",
        gDiagModemPort);
    Events.PortWaiting("pty-closed", Identity.Resolved);
  }
  (void)fflush(stdout);
  // A modem that comes back is opened the moment its node appears or udev
  // sets its mode, not at the next look, so that what it says as it boots
  // is caught.
  WatchDiagPortWay();
  dev_t Refused = 0;
  int Reopened = -1;
  while (!StopRequested()) {
    AwaitDiagPortChange(kReconnectIntervalMs);
    AfterWait();
    TickProgress();
    if (StopRequested()) break;
    if (!MayReturn(Identity, Refused, Events)) continue;
    Reopened = OpenDiagPort(false);
    if (Reopened >= 0) break;
  }
  EndDiagPortWait();
  if (Held >= 0) (void)close(Held);
  if (Reopened < 0) return -1;
  const long long WaitedMs = MonotonicMs() - LostSinceMs;
  LineErrorsOpened(Reopened);
  PortIdentity Now;
  TakePortIdentity(gDiagModemPort, Reopened, Now);
  ReportReturn(Identity, Now);
  Events.PortBack(WaitedMs, Identity, Now);
  Identity = Now;
  return Reopened;
}

// How a capture loop ended: stopped as asked, at the received-bytes limit,
// by a failure of the log that lost data, or at the free-space floor with
// no piece left to remove.
enum class CaptureEnd { kStopped, kLimit, kLogFailed, kDiskFull };

// The capture loop. Port may be replaced by a reconnect and is -1 when the
// run stopped while the port was gone.
CaptureEnd CaptureLoop(int& Port, PortIdentity& Identity, RunEvents& Events,
                       unsigned char* ReadDataBuf) {
  bool HangUp = false;
  // When the oldest byte not yet flushed was read; -1 when none is.
  long long UnflushedSince = -1;
  // Data came since the active file was last synced, and since when the
  // port has been quiet (-1: not yet seen quiet).
  bool Unsynced = false;
  long long QuietSince = -1;
  int ChunksToTick = 1;
  for (;;) {
    if (gTotalReceiveBytes >= gLimitedReceviedLogSize)
      return CaptureEnd::kLimit;
    if (StopRequested()) return CaptureEnd::kStopped;
    const ssize_t Size = read(Port, ReadDataBuf, kReadBufSize);
    if (Size > 0) {
      const auto n = static_cast<size_t>(Size);
      gTotalReceiveBytes += n;
      const BudgetResult Budget = BudgetBeforeChunk(n);
      const int PiecesBefore = gLogFileNumber;
      if (RecordChunk(ReadDataBuf, n, RotationStyle::kCaptureLoop) !=
          RecordResult::kRecorded) {
        return CaptureEnd::kLogFailed;
      }
      if (gLogFileNumber != PiecesBefore) {
        HandOverPoll();
        BudgetTrim();
      }
      if (Budget != BudgetResult::kKept) return CaptureEnd::kDiskFull;
      if (UnflushedSince < 0) UnflushedSince = MonotonicMs();
      if (--ChunksToTick == 0) {
        TickProgress();
        ChunksToTick = kChunksPerTick;
      }
      Unsynced = true;
      QuietSince = -1;
      continue;
    }
    const int ReadErrno = errno;
    // After a hang-up the port is read until it is empty, then reopened.
    if (HangUp || PortGone(Size, ReadErrno)) {
      // What was read before the loss is on disk when the loss is told.
      if (UnflushedSince >= 0 && !FlushLogOutputFile()) {
        return CaptureEnd::kLogFailed;
      }
      UnflushedSince = -1;
      Port = AwaitPortReturn(Port, Identity, Events);
      if (Port < 0) return CaptureEnd::kStopped;
      HangUp = false;
      continue;
    }
    // The read came up empty: the last bytes are placed in time before the
    // wait, and the first chunk after it is placed too.
    TickProgress();
    ChunksToTick = 1;
    HangUp = WaitForPort(Port);
    AfterWait();
    if (!Unsynced) continue;
    const long long Now = MonotonicMs();
    if (UnflushedSince >= 0 && Now - UnflushedSince >= kFlushAgeMs) {
      if (!FlushLogOutputFile()) return CaptureEnd::kLogFailed;
      UnflushedSince = -1;
      if (BudgetCheck() != BudgetResult::kKept) return CaptureEnd::kDiskFull;
    }
    // Quiet for a second: the active file is synced once, so that a power
    // cut loses nothing the modem sent before it fell quiet.
    if (QuietSince < 0) {
      QuietSince = Now;
    } else if (Now - QuietSince >= kFlushAgeMs) {
      if (!SyncLogOutputFile()) return CaptureEnd::kLogFailed;
      Unsynced = false;
      UnflushedSince = -1;
    }
  }
}

// True when Port is the program's own terminal: its controlling terminal
// or the terminal of a standard descriptor. Made raw at 921600 with
// hardware flow control, that terminal would be left unusable.
bool IsOwnTerminal(int Port) {
  // Only the controlling terminal tells its foreground group to this
  // process; any other terminal answers ENOTTY.
  if (tcgetpgrp(Port) != -1) return true;
  struct stat PortStat = {};
  if (fstat(Port, &PortStat) != 0 || !S_ISCHR(PortStat.st_mode)) return false;
  // /dev/tty opens only as the controlling terminal.
  if (PortStat.st_rdev == makedev(5, 0)) return true;
  for (int Fd = 0; Fd <= 2; ++Fd) {
    struct stat Standard = {};
    if (isatty(Fd) == 1 && fstat(Fd, &Standard) == 0 &&
        S_ISCHR(Standard.st_mode) && Standard.st_rdev == PortStat.st_rdev) {
      return true;
    }
  }
  return false;
}

// A real UART driver replaces a speed its hardware cannot do; the capture
// goes on (a USB modem ignores the speed), but the user is told.
void ReportSpeedTaken(int Port) {
  termios Taken = {};
  if (tcgetattr(Port, &Taken) != 0) return;
  const speed_t Code = cfgetospeed(&Taken);
  // A layer that reports no speed at all (B0) says nothing about the line.
  if (Code == gLogBaudRate || Code == B0) return;
  const int Asked = SpeedOfCode(gLogBaudRate);
  const int Actual = SpeedOfCode(Code);
  if (Actual > 0) {
    printf("Diag port %s runs at baudRate %d instead of %d \n", gDiagModemPort,
           Actual, Asked);
  } else {
    printf("Diag port %s did not take baudRate %d \n", gDiagModemPort, Asked);
  }
}

// Why the capture ended, in the journal's words.
const char* StopReason(CaptureEnd End) {
  switch (End) {
    case CaptureEnd::kLogFailed:
      return LogWriteFailed() ? "write-failure" : "reopen-failure";
    case CaptureEnd::kLimit:
      return "limit";
    case CaptureEnd::kDiskFull:
      return "free-space-floor";
    case CaptureEnd::kStopped:
      break;
  }
  switch (gExitSignal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      break;
  }
  return "key";
}

void SetStopSignals(bool bSet, bool CatchHangUp) {
  SetSigHandler(SIGINT, "SIGINT", bSet);
  SetSigHandler(SIGTERM, "SIGTERM", bSet);
  if (!bSet || CatchHangUp) SetSigHandler(SIGHUP, "SIGHUP", bSet);
}

}  // namespace

void InitialDiagPortSetting(termios* PortSettings) {
  PortSettings->c_iflag = 0;
  PortSettings->c_oflag = 0;
  PortSettings->c_lflag = 0;
  // CREAD, or a UART drops every byte it receives; CLOCAL, or a carrier
  // drop on a USB modem port hangs the capture up.
  PortSettings->c_cflag = CRTSCTS | CS8 | CREAD | CLOCAL;
  PortSettings->c_cc[VTIME] = 1;
  PortSettings->c_cc[VMIN] = 0;
}

void InitialPortErrorHandling(char ErrorNo, int Handle) {
  const int SavedErrno = errno;
  switch (ErrorNo) {
    case kPortErrorOpen:
      printf("Modem Diag port open failed: error %i, %s: %s\n", SavedErrno,
             gDiagModemPort, strerror(SavedErrno));
      break;
    case kPortErrorGetAttr:
      printf("Error from tcgetattr(%s): %s, %i \n", gDiagModemPort,
             strerror(SavedErrno), SavedErrno);
      break;
    case kPortErrorSetAttr:
      printf("Error from tcsetattr(%s): %s, %i \n", gDiagModemPort,
             strerror(SavedErrno), SavedErrno);
      break;
    default:
      break;
  }
  if (Handle > 0) (void)close(Handle);
}

int OpenDiagPort(bool Report) {
  const int ModemDiagPortHanle =
      open(gDiagModemPort, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
  if (ModemDiagPortHanle == -1) {
    InitialPortErrorHandling(Report ? kPortErrorOpen : kPortErrorSilent, 0);
    return -1;
  }
  // Two readers would split the stream between them, each file silently
  // missing the other's bytes; the lock comes before anything that would
  // disturb the capture already running.
  const bool Locked = flock(ModemDiagPortHanle, LOCK_EX | LOCK_NB) == 0;
  const int LockErrno = errno;
  if (!Locked && LockErrno == EWOULDBLOCK) {
    if (Report) {
      printf("Diag port %s is in use by another capture \n", gDiagModemPort);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  if (IsOwnTerminal(ModemDiagPortHanle)) {
    if (Report) {
      printf("Diag port %s is the terminal of this program \n", gDiagModemPort);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  // A login's, a shell's or a getty's terminal is somebody's: left as it
  // is, nothing read from it.
  struct stat Node = {};
  char Leader[kProcessNameSize] = {};
  const pid_t Session = fstat(ModemDiagPortHanle, &Node) == 0
                            ? SessionOfTerminal(Node, Leader)
                            : 0;
  if (Session > 0) {
    if (Report) {
      printf("Diag port %s is the controlling terminal of session %d (%s) \n",
             gDiagModemPort, static_cast<int>(Session), Leader);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  termios PortSettings;
  memset(&PortSettings, 0, sizeof(PortSettings));
  if (tcgetattr(ModemDiagPortHanle, &PortSettings) != 0) {
    InitialPortErrorHandling(Report ? kPortErrorGetAttr : kPortErrorSilent,
                             ModemDiagPortHanle);
    return -1;
  }
  // The speed bits are set after the raw settings, which replace c_cflag.
  InitialDiagPortSetting(&PortSettings);
  (void)cfsetispeed(&PortSettings, gLogBaudRate);
  (void)cfsetospeed(&PortSettings, gLogBaudRate);
  (void)tcflush(ModemDiagPortHanle, TCIFLUSH);
  if (tcsetattr(ModemDiagPortHanle, TCSANOW, &PortSettings) != 0) {
    InitialPortErrorHandling(Report ? kPortErrorSetAttr : kPortErrorSilent,
                             ModemDiagPortHanle);
    return -1;
  }
  if (Report) ReportSpeedTaken(ModemDiagPortHanle);
  (void)usleep(2);  // 2 microseconds, not milliseconds
  return ModemDiagPortHanle;
}

namespace {

// Tells the run's events: the journal and the status line.
class Reporters final : public RunEvents {
 public:
  void PieceClosed(const ClosedPiece& Piece) override {
    JournalPieceClosed(Piece);
  }
  void PieceRemoved(const char* Name, const char* Reason) override {
    JournalPieceRemoved(Name, Reason);
  }
  void HandOverEnded(const char* Name, const char* Result) override {
    JournalHandOver(Name, Result);
  }
  void PortLost() override {
    JournalPortLost();
    StatusPortLost();
  }
  void PortWaiting(const char* Reason, const char* Device) override {
    JournalPortWaiting(Reason, Device);
  }
  void PortBack(long long WaitedMs, const PortIdentity& Was,
                const PortIdentity& Now) override {
    JournalPortBack(WaitedMs, Was, Now);
    StatusPortBack();
  }
};

// The log files report to the run's reporters while they live.
class LogReporting {
 public:
  explicit LogReporting(RunEvents& Events) { LogReportsTo(&Events); }
  ~LogReporting() { LogReportsTo(nullptr); }
  LogReporting(const LogReporting&) = delete;
  LogReporting& operator=(const LogReporting&) = delete;
};

// A run that ends before its capture: the log and the journal are let go,
// the terminal left as it was found.
int EndBeforeCapture(int Status) {
  (void)CloseLogOutputFile();
  CloseJournal();
  RestoreStdinMode();
  return Status;
}

int RunCapture(int Argc, char** Argv) {
  printf("\n%s v%s\n", kProgramName, kProgramVersion);
  (void)fflush(stdout);

  // Read by the features until the run ends.
  Settings Options;
  const int Rtn = SetupParameter(Argc, Argv, Options);
  if (Rtn < 0) {
    puts("Invalid Parameter");
    return kExitBadParameter;
  }
  if (Rtn == 0) return kExitOk;

  if (!CheckLogTarget() || !CheckJournalTarget(Options) ||
      !OpenRequestFile(Options.RequestFile)) {
    puts("Invalid Parameter");
    return kExitBadParameter;
  }
  // Before the log and the port, so that a journal that cannot be written
  // leaves both untouched.
  if (!OpenJournal(Options)) return kExitLogFile;
  // Opened before the port, so that a log that cannot be created is found
  // first, but emptied only once the port is ours.
  if (!OpenLogOutputFile()) {
    CloseJournal();
    return kExitLogFile;
  }

  // Under nohup a hang-up is meant to be survived.
  const bool CatchHangUp = !IgnoredAtStart(SIGHUP);
  // A key or a signal ends the wait for the port as it ends a capture;
  // the log is then left as it was.
  if (Options.WaitForDiagPort) {
    Key_IO_Init();
    SetStopSignals(true, CatchHangUp);
    if (!AwaitDiagPortAppearance(StopRequested)) {
      printf("\nTotal log size %zdK bytes\n", static_cast<ssize_t>(0));
      SetStopSignals(false, CatchHangUp);
      return EndBeforeCapture(kExitOk);
    }
  }

  int ModemDiagPortHanle = OpenDiagPort(true);
  EndDiagPortWait();
  if (ModemDiagPortHanle < 0) {
    printf("Failed to open Diag Modem port %s \n", gDiagModemPort);
    (void)fflush(stdout);
    return EndBeforeCapture(kExitPort);
  }
  if (ClaimLogOutputFile(Options.AppendRuns) != LogClaim::kClaimed) {
    (void)close(ModemDiagPortHanle);
    return EndBeforeCapture(kExitLogFile);
  }
  PortIdentity Identity;
  TakePortIdentity(gDiagModemPort, ModemDiagPortHanle, Identity);
  Reporters Reports;
  const LogReporting Reporting(Reports);
  BudgetStart(gLogFileNumber, Options, Reports);
  HandOverStart(gLogFileNumber, Options, Reports);

  if (!Options.WaitForDiagPort) {
    Key_IO_Init();
    SetStopSignals(true, CatchHangUp);
  }

  printf("\nLog file:%s\n", gLogOutputFile);
  puts("Log recording...");
  puts("\nPress any key to stop.");
  (void)fflush(stdout);

  LineErrorsOpened(ModemDiagPortHanle);
  // Before the requests: their answers are the journal's first bytes.
  JournalStart(Argc, Argv);
  // The modem's answers go to the log ahead of what the capture reads.
  const bool RequestsSent = SendRequestFile(ModemDiagPortHanle, StopRequested);

  auto* ReadDataBuf = static_cast<unsigned char*>(malloc(kReadBufSize));
  if (ReadDataBuf == nullptr) {
    printf("Failed to allocate the read buffer: %s \n", strerror(ENOMEM));
    (void)close(ModemDiagPortHanle);
    return EndBeforeCapture(kExitNoMemory);
  }

  // A file as standard error is written as it is.
  StatusOpen(OwnStandardDescription(2, 2));
  const CaptureEnd End =
      RequestsSent
          ? CaptureLoop(ModemDiagPortHanle, Identity, Reports, ReadDataBuf)
          : CaptureEnd::kLogFailed;
  // Whatever comes now reads as it did without the line.
  StatusClose();

  free(ReadDataBuf);
  (void)usleep(10);  // 10 microseconds
  const LineErrors Errors = LineErrorsNow(ModemDiagPortHanle);
  if (ModemDiagPortHanle >= 0) (void)close(ModemDiagPortHanle);
  // Every byte on the disk at the end, as at a rotation.
  const bool Synced = End == CaptureEnd::kLogFailed || SyncLogOutputFile();
  const bool Closed = CloseLogOutputFile() && Synced;
  if (End == CaptureEnd::kLimit) {
    printf("Received bytes limit of %llu bytes reached \n",
           static_cast<unsigned long long>(gLimitedReceviedLogSize));
  }
  HandOverFinish();
  ReportLineErrors(Errors);
  printf("\nTotal log size %zdK bytes\n",
         static_cast<ssize_t>(gTotalReceiveBytes / 1024));
  SetStopSignals(false, CatchHangUp);
  RestoreStdinMode();
  const bool Whole = End == CaptureEnd::kStopped || End == CaptureEnd::kLimit;
  const int Status = Whole && Closed ? kExitOk : kExitLogFile;
  JournalEnd(StopReason(End), Status, Errors);
  CloseJournal();
  return Status;
}

}  // namespace

int DiagtapMain(int Argc, char** Argv) {
  EnsureStandardDescriptors();
  ConsoleOpen();
  const int Status = RunCapture(Argc, Argv);
  ConsoleFinish();
  return Status;
}
