// Capture run: start-up, the port's raw settings, stop requests, the capture
// loop and shutdown.
#include "run.h"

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

#include "console.h"
#include "diagtap.h"
#include "folder/handover.h"
#include "folder/logfile.h"
#include "folder/numbering.h"
#include "folder/owner.h"
#include "folder/program.h"
#include "frames.h"
#include "journal.h"
#include "port/capture.h"
#include "port/lineerrors.h"
#include "port/portid.h"
#include "port/portopen.h"
#include "port/portwait.h"
#include "port/request.h"
#include "port/stop.h"
#include "port/terminal.h"
#include "runevents.h"
#include "shown.h"
#include "status.h"
#include "tap.h"

namespace {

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

namespace {

// Tells each of the run's events to those that report them: the journal
// and the status line.
class Reporters final : public RunEvents {
 public:
  Reporters(RunEvents& First, RunEvents& Second) : Told_{&First, &Second} {}
  void PieceClosed(const ClosedPiece& Piece) override {
    for (RunEvents* Each : Told_) Each->PieceClosed(Piece);
  }
  void PieceRemoved(const char* Name, const char* Reason) override {
    for (RunEvents* Each : Told_) Each->PieceRemoved(Name, Reason);
  }
  void HandOverEnded(const char* Name, const char* Result) override {
    for (RunEvents* Each : Told_) Each->HandOverEnded(Name, Result);
  }
  void HandOverRepeated(const char* Name) override {
    for (RunEvents* Each : Told_) Each->HandOverRepeated(Name);
  }
  void HandOverStateSetAside(const char* Name, const char* Aside) override {
    for (RunEvents* Each : Told_) Each->HandOverStateSetAside(Name, Aside);
  }
  void PortLost() override {
    for (RunEvents* Each : Told_) Each->PortLost();
  }
  void PortWaiting(const char* Reason, const char* Device) override {
    for (RunEvents* Each : Told_) Each->PortWaiting(Reason, Device);
  }
  void PortBack(long long WaitedMs, const PortIdentity& Was,
                const PortIdentity& Now) override {
    for (RunEvents* Each : Told_) Each->PortBack(WaitedMs, Was, Now);
  }
  void Progress() override {
    for (RunEvents* Each : Told_) Each->Progress();
  }
  void FramesCounted(const FrameCounts& Counts) override {
    for (RunEvents* Each : Told_) Each->FramesCounted(Counts);
  }
  void TapClient(const char* What, int Client, uint64_t Sent, uint64_t Unsent,
                 int Clients) override {
    for (RunEvents* Each : Told_) {
      Each->TapClient(What, Client, Sent, Unsent, Clients);
    }
  }
  void TapRefused(uint64_t Count, int Clients) override {
    for (RunEvents* Each : Told_) Each->TapRefused(Count, Clients);
  }
  void HandOversOwed(int Count) override {
    for (RunEvents* Each : Told_) Each->HandOversOwed(Count);
  }

 private:
  RunEvents* Told_[2];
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
int EndBeforeCapture(Journal& Told, int Status) {
  (void)CloseLogOutputFile();
  Told.Close();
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

  Journal Told(Options);
  // Removes its socket however the run ends.
  Tap Live(Options);
  if (!CheckLogTarget() || !Told.Check() || !Live.Open() ||
      !OpenRequestFile(Options.RequestFile) || !HandOversAllowed(Options)) {
    puts("Invalid Parameter");
    return kExitBadParameter;
  }
  // Before the log and the port, so that a journal that cannot be written
  // leaves both untouched.
  if (!Told.Open()) return kExitLogFile;
  // Opened and locked before the port, so that a log that cannot be created
  // or is another capture's is found first, but emptied only once the port
  // is ours.
  if (OpenLogOutputFile() != LogClaim::kClaimed) {
    Told.Close();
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
      return EndBeforeCapture(Told, kExitOk);
    }
  }

  int ModemDiagPortHanle = OpenDiagPort(true);
  EndDiagPortWait();
  if (ModemDiagPortHanle < 0) {
    printf("Failed to open Diag Modem port %s \n", Shown(gDiagModemPort).Text);
    (void)fflush(stdout);
    return EndBeforeCapture(Told, kExitPort);
  }
  // Read once: what numbering and the hand-overs go on from.
  const KeptState Kept = ReadKeptState(Options);
  const int From = NumberFromEverySource(
      Options, Kept,
      Options.AppendRuns ? Told.PastLastPiece(FormNumberedName) : -1);
  if (From < 0) {
    (void)close(ModemDiagPortHanle);
    return EndBeforeCapture(Told, kExitLogFile);
  }
  NumberPiecesFrom(From);
  if (ClaimLogOutputFile(Options.AppendRuns) != LogClaim::kClaimed) {
    (void)close(ModemDiagPortHanle);
    return EndBeforeCapture(Told, kExitLogFile);
  }
  {
    // Right after the claim, which may have renamed the active file an
    // earlier run left: a kill from here on leaves the record of where its
    // bytes went. Before the requests: their answers are the journal's
    // first bytes.
    PortIdentity Opened;
    TakePortIdentity(gDiagModemPort, ModemDiagPortHanle, Opened);
    Told.Start(Argc, Argv, Opened);
  }
  StatusLine Line;
  if (Options.TapPath[0] != '\0') Line.CountTapClients();
  Reporters Reports(Line, Told);
  const LogReporting Reporting(Reports);
  Folder Files(Options, Reports, Kept);
  // Owns the port from here on.
  Capture Capturing(Options, Reports, ModemDiagPortHanle, Live, Files);

  if (!Options.WaitForDiagPort) {
    Key_IO_Init();
    SetStopSignals(true, CatchHangUp);
  }

  printf("\nLog file:%s\n", Shown(gLogOutputFile).Text);
  puts("Log recording...");
  puts("\nPress any key to stop.");
  (void)fflush(stdout);

  LineErrorsOpened(Capturing.Port());
  // The modem's answers go to the log ahead of what the capture reads.
  const bool RequestsSent = SendRequestFile(Capturing.Port(), StopRequested);

  auto* ReadDataBuf = static_cast<unsigned char*>(malloc(kReadBufSize));
  if (ReadDataBuf == nullptr) {
    printf("Failed to allocate the read buffer: %s \n", strerror(ENOMEM));
    Capturing.ClosePort();
    return EndBeforeCapture(Told, kExitNoMemory);
  }

  // A file as standard error is written as it is.
  Line.Open(OwnStandardDescription(2, 2));
  ConsoleShares(&Line);
  const CaptureEnd End =
      RequestsSent ? Capturing.Run(ReadDataBuf) : CaptureEnd::kLogFailed;
  // Whatever comes now reads as it did without the line.
  ConsoleShares(nullptr);
  Line.Close();
  Live.Finish(Reports);

  free(ReadDataBuf);
  (void)usleep(10);  // 10 microseconds
  const LineErrors Errors = LineErrorsNow(Capturing.Port());
  Capturing.ClosePort();
  // Every byte on the disk at the end, as at a rotation.
  const bool Synced = End == CaptureEnd::kLogFailed || SyncLogOutputFile();
  const bool Closed = CloseLogOutputFile() && Synced;
  Told.ActiveClosed();
  if (End == CaptureEnd::kLimit) {
    printf("Received bytes limit of %llu bytes reached \n",
           static_cast<unsigned long long>(gLimitedReceviedLogSize));
  }
  // Only a stop request after this one ends the wait for the hand-overs.
  RearmStop();
  Files.Finish(StopRequested);
  ReportLineErrors(Errors);
  if (Options.CountFrames) {
    const FrameCounts Frames = FrameTotals();
    printf(
        "Frames: %llu passed their check, %llu failed, %llu bytes of lead-in \n",
        static_cast<unsigned long long>(Frames.Good),
        static_cast<unsigned long long>(Frames.Bad),
        static_cast<unsigned long long>(Frames.LeadIn));
  }
  printf("\nTotal log size %zdK bytes\n",
         static_cast<ssize_t>(gTotalReceiveBytes / 1024));
  SetStopSignals(false, CatchHangUp);
  RestoreStdinMode();
  const bool Whole = End == CaptureEnd::kStopped || End == CaptureEnd::kLimit;
  const int Status = Whole && Closed ? kExitOk : kExitLogFile;
  Told.End(StopReason(End), Status, Errors);
  Told.Close();
  return Status;
}

}  // namespace

int DiagtapMain(int Argc, char** Argv) {
  // A status request before the capture (while waiting for the port,
  // while sending requests) is ignored, never fatal; the status line
  // answers it from the capture's start.
  (void)signal(SIGUSR1, SIG_IGN);
  // A request to close the active piece, likewise, counts from the
  // capture's start.
  (void)signal(SIGUSR2, SIG_IGN);
  EnsureStandardDescriptors();
  ConsoleOpen();
  const int Status = RunCapture(Argc, Argv);
  ConsoleFinish();
  return Status;
}
