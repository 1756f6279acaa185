// The capture: the loop that reads the port into the log, the hooks of the
// features at its named points, and a port lost and waited for.
#include "port/capture.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "console.h"
#include "folder/logfile.h"
#include "frames.h"
#include "port/lineerrors.h"
#include "port/portid.h"
#include "port/portopen.h"
#include "port/portwait.h"
#include "port/stop.h"
#include "port/terminal.h"
#include "runevents.h"
#include "shown.h"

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
// The console says that frames failed at most once in this time, so that a
// broken stream does not flood it.
constexpr long long kFrameLineMs = 1000;
// While data flows, the status line and the journal look at the clock,
// and the keyboard is asked, once in this many chunks, besides the first
// chunk (the first read) after each wait.
constexpr int kChunksPerTick = 32;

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

// The reconnect line: plain when the same device came back, naming both
// when the path now leads to another one.
void ReportReturn(const PortIdentity& Was, const PortIdentity& Now) {
  if (SameDevice(Was, Now)) {
    printf("Diag port %s reconnected \n", Shown(gDiagModemPort).Text);
  } else {
    char NowText[kDeviceTextSize];
    char WasText[kDeviceTextSize];
    DescribeDevice(Now, NowText);
    DescribeDevice(Was, WasText);
    printf("Diag port %s reconnected to another device: %s, was %s \n",
           Shown(gDiagModemPort).Text, Shown(NowText).Text,
           Shown(WasText).Text);
  }
  (void)fflush(stdout);
}

}  // namespace

Capture::Capture(const Settings& Options, RunEvents& Events, int Port,
                 Tap& Live, Folder& Files)
    : Events_(Events),
      Live_(Live),
      Port_(Port),
      Files_(Files),
      CountFrames_(Options.CountFrames) {
  TakePortIdentity(gDiagModemPort, Port, Identity_);
  if (CountFrames_) LogCountsFrames(&Frames_);
}

Capture::~Capture() {
  if (CountFrames_) LogCountsFrames(nullptr);
  ClosePort();
}

void Capture::ClosePort() {
  if (Port_ >= 0) (void)close(Port_);
  Port_ = -1;
}

// Places the bytes read so far in time: the status line and the journal's
// marks, each at most about once a second.
void Capture::TickProgress() {
  if (CountFrames_) TellFrames();
  Events_.Progress();
}

void Capture::TellFrames() {
  const FrameCounts& Now = Frames_.Counts();
  if (Now.Good != Told_.Good || Now.Bad != Told_.Bad) {
    Told_ = Now;
    Events_.FramesCounted(Now);
  }
  if (Now.Bad == SaidBad_) return;
  const long long NowMs = MonotonicMs();
  if (SaidAtMs_ >= 0 && NowMs - SaidAtMs_ < kFrameLineMs) return;
  const auto More = static_cast<unsigned long long>(Now.Bad - SaidBad_);
  printf("%llu %s failed %s check (%llu of %llu so far) \n", More,
         More == 1 ? "frame" : "frames", More == 1 ? "its" : "their",
         static_cast<unsigned long long>(Now.Bad),
         static_cast<unsigned long long>(Now.Good) + Now.Bad);
  (void)fflush(stdout);
  SaidBad_ = Now.Bad;
  SaidAtMs_ = NowMs;
}

// After each wait, whether the port is quiet or gone: the console's queued
// lines, a move of the terminal, the tap's clients.
void Capture::AfterWait() {
  if (ConsolePending()) (void)ConsoleFlushQueue();
  Live_.Poll(Events_);
  RecheckTerminal();
}

// Whether the port's path leads to something this capture may take back.
// For each device it refuses, it says once why the capture keeps waiting.
bool Capture::MayReturn(dev_t& Refused) {
  const PortIdentity& Was = Identity_;
  RunEvents& Events = Events_;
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
           Shown(gDiagModemPort).Text, static_cast<int>(Session),
           Shown(Leader).Text);
    Events.PortWaiting("session-terminal", Resolved);
  } else {
    printf(
        "Diag port %s leads to another pseudo-terminal, %s: waiting for its "
        "link to be made anew \n",
        Shown(gDiagModemPort).Text,
        Shown(Resolved != nullptr ? Resolved : "?").Text);
    Events.PortWaiting("pty-not-relinked", Resolved);
  }
  (void)fflush(stdout);
  return false;
}

// Follows the path each time (a re-enumerated modem gets a new device
// node); the identity becomes the device the port is now.
Capture::PortReturn Capture::AwaitPortReturn() {
  const int Port = Port_;
  Port_ = -1;
  PortIdentity& Identity = Identity_;
  RunEvents& Events = Events_;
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
  printf("Diag port %s lost, waiting for it to return \n",
         Shown(gDiagModemPort).Text);
  Events.PortLost();
  // Reached by its number, not through a link that a bridge would make
  // anew, a closed pseudo-terminal never comes back.
  if (Held >= 0 && Identity.LinkCount == 0 && PtyClosed(Held)) {
    printf(
        "Diag port %s was a pseudo-terminal that closed: its number is not "
        "reopened \n",
        Shown(gDiagModemPort).Text);
    Events.PortWaiting("pty-closed", Identity.Resolved);
  }
  (void)fflush(stdout);
  // A modem that comes back is opened the moment its node appears or udev
  // sets its mode, not at the next look, so that what it says as it boots
  // is caught.
  WatchDiagPortWay();
  dev_t Refused = 0;
  int Reopened = -1;
  bool CutFailed = false;
  while (!StopRequested()) {
    AwaitDiagPortChange(kReconnectIntervalMs);
    // What came before the loss may be asked for, or due on the clock,
    // while the port is gone.
    CutFailed = Files_.WhileGone() != FolderResult::kRecorded;
    if (CutFailed) break;
    AfterWait();
    TickProgress();
    if (StopRequested()) break;
    if (!MayReturn(Refused)) continue;
    Reopened = OpenDiagPort(false);
    if (Reopened >= 0) break;
  }
  EndDiagPortWait();
  if (Held >= 0) (void)close(Held);
  if (Reopened < 0) {
    return CutFailed ? PortReturn::kLogFailed : PortReturn::kStopped;
  }
  const long long WaitedMs = MonotonicMs() - LostSinceMs;
  LineErrorsOpened(Reopened);
  PortIdentity Now;
  TakePortIdentity(gDiagModemPort, Reopened, Now);
  ReportReturn(Identity, Now);
  Events.PortBack(WaitedMs, Identity, Now);
  Identity = Now;
  Port_ = Reopened;
  return PortReturn::kBack;
}

CaptureEnd Capture::Run(unsigned char* ReadDataBuf) {
  Files_.Open();
  bool HangUp = false;
  // When the oldest byte not yet flushed was read; -1 when none is.
  long long UnflushedSince = -1;
  // Data came since the active file was last synced, and since when the
  // port has been quiet (-1: not yet seen quiet).
  bool Unsynced = false;
  long long QuietSince = -1;
  int ChunksToTick = 1;
  // A stop signal is seen before every read; the keyboard is asked once
  // after each wait and once in so many chunks while data flows, not before
  // each read.
  bool KeyDue = true;
  int ChunksToKey = kChunksPerTick;
  for (;;) {
    if (gTotalReceiveBytes >= gLimitedReceviedLogSize)
      return CaptureEnd::kLimit;
    if (KeyDue ? StopRequested() : gExitApp) return CaptureEnd::kStopped;
    KeyDue = false;
    const ssize_t Size = read(Port_, ReadDataBuf, kReadBufSize);
    if (Size > 0) {
      const auto n = static_cast<size_t>(Size);
      gTotalReceiveBytes += n;
      const FolderResult Taken = Files_.Take(ReadDataBuf, n);
      if (Taken == FolderResult::kLogFailed) return CaptureEnd::kLogFailed;
      Live_.Send(ReadDataBuf, n, Events_);
      if (Taken == FolderResult::kDiskFull) return CaptureEnd::kDiskFull;
      if (UnflushedSince < 0) UnflushedSince = MonotonicMs();
      if (--ChunksToTick == 0) {
        TickProgress();
        ChunksToTick = kChunksPerTick;
      }
      if (--ChunksToKey == 0) {
        KeyDue = true;
        ChunksToKey = kChunksPerTick;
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
      Live_.SendWaiting(Events_);
      Live_.PortLost();
      const PortReturn Back = AwaitPortReturn();
      if (Back == PortReturn::kLogFailed) return CaptureEnd::kLogFailed;
      if (Back == PortReturn::kStopped) return CaptureEnd::kStopped;
      // What the port says first after its return is no frame yet.
      if (CountFrames_) Frames_.PortReturned();
      HangUp = false;
      KeyDue = true;
      continue;
    }
    // The read came up empty: the last bytes are placed in time before the
    // wait, and the first chunk after it is placed too.
    TickProgress();
    ChunksToTick = 1;
    Live_.SendWaiting(Events_);
    HangUp = WaitForPort(Port_);
    // A piece due on the clock or asked for closes while the port is quiet.
    if (Files_.Quiet() != FolderResult::kRecorded) {
      return CaptureEnd::kLogFailed;
    }
    AfterWait();
    KeyDue = true;
    ChunksToKey = kChunksPerTick;
    if (!Unsynced) continue;
    const long long Now = MonotonicMs();
    if (UnflushedSince >= 0 && Now - UnflushedSince >= kFlushAgeMs) {
      const FolderResult Flushed = Files_.Flush();
      if (Flushed == FolderResult::kLogFailed) return CaptureEnd::kLogFailed;
      UnflushedSince = -1;
      if (Flushed == FolderResult::kDiskFull) return CaptureEnd::kDiskFull;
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
