// Pieces closed on the clock (-mt) and on request (SIGUSR2): when the
// active piece closes for a reason other than the split size.
#include "folder/cut.h"

#include <signal.h>
#include <time.h>

#include "clock.h"
#include "folder/framecut.h"
#include "folder/logfile.h"

namespace {

extern "C" void cut_handler(int /*signo*/) { gCutAsked = true; }

long long UtcSeconds() {
  timespec Now = {};
  (void)clock_gettime(CLOCK_REALTIME, &Now);
  return static_cast<long long>(Now.tv_sec);
}

}  // namespace

PieceCuts::PieceCuts(const Settings& Options)
    : Period_(Options.ClockSplitSeconds), Framed_(Options.CountFrames) {}

void PieceCuts::Open() {
  // A request made before the capture (while waiting for the port, while
  // sending requests) was ignored; the first one counts from here.
  gCutAsked = false;
  struct sigaction Action = {};
  Action.sa_flags = SA_RESTART;
  (void)sigemptyset(&Action.sa_mask);
  Action.sa_handler = cut_handler;
  (void)sigaction(SIGUSR2, &Action, nullptr);
  if (Period_ > 0) NextBoundary_ = (UtcSeconds() / Period_ + 1) * Period_;
}

bool PieceCuts::ClockDue() {
  if (NextBoundary_ < 0) return false;
  const long long Now = UtcSeconds();
  // A clock set back by more than a period starts over from the next
  // boundary: no piece closes for the time it went back.
  if (Now < NextBoundary_ - Period_) {
    NextBoundary_ = (Now / Period_ + 1) * Period_;
    return false;
  }
  if (Now < NextBoundary_) return false;
  // Boundaries passed while nothing came give no pieces of their own.
  NextBoundary_ = (Now / Period_ + 1) * Period_;
  return true;
}

RecordResult PieceCuts::CutsDue(bool PortGone) {
  if (gCutAsked) {
    gCutAsked = false;
    SignalPending_ = true;
  }
  if (ClockDue()) {
    const RecordResult Result = CutActivePiece("clock");
    if (Result != RecordResult::kRecorded) return Result;
  }
  if (!SignalPending_) return RecordResult::kRecorded;
  // No frame end comes while the port is gone, nor in a run of bytes past
  // the longest frame: the piece closes at the last frame end, or whole
  // past the longest frame. A file that is one frame not finished yet
  // stays open, the request waiting.
  if (!ActiveEndsAtFrame()) {
    const bool NoEndComing = PortGone || FrameCutTail() > kLongestFrame;
    const bool Closable =
        FrameCutMovable() > 0 || FrameCutTail() > kLongestFrame;
    if (!NoEndComing || !Closable) return RecordResult::kRecorded;
  }
  // An empty active file has nothing to close: the request is spent.
  SignalPending_ = false;
  return CutActivePiece("signal");
}

RecordResult PieceCuts::Poll() { return CutsDue(false); }

RecordResult PieceCuts::PollWhileGone() { return CutsDue(true); }

RecordResult PieceCuts::Record(const unsigned char* Chunk, size_t n) {
  // Taken before any rotation syncs: the bytes that begin a piece are
  // placed when they were read.
  ChunkReadAt(RealtimeUs());
  const RecordResult Result = RecordRead(Chunk, n);
  ChunkReadAt(0);
  return Result;
}

RecordResult PieceCuts::RecordRead(const unsigned char* Chunk, size_t n) {
  RecordResult Result = CutsDue(false);
  if (Result != RecordResult::kRecorded) return Result;
  if (SignalPending_ && Framed_) {
    // Flags that open a frame are no frame end: they stay with their frame.
    const size_t Head = FirstFrameEnd(Chunk, n);
    if (Head > 0) {
      Result = RecordChunk(Chunk, Head, RotationStyle::kCaptureLoop);
      if (Result == RecordResult::kRecorded) {
        SignalPending_ = false;
        Result = CutActivePiece("signal");
      }
      if (Result != RecordResult::kRecorded || Head == n) return Result;
      Chunk += Head;
      n -= Head;
    }
  }
  return RecordChunk(Chunk, n, RotationStyle::kCaptureLoop);
}
