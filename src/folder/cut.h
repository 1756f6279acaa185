// Pieces closed on the clock (-mt) and on request (SIGUSR2), besides the
// split size.
#pragma once

#include <cstddef>

#include "diagtap.h"
#include "folder/logfile.h"

// Decides when the active piece closes for a reason other than the split
// size; the log files do the closing. Without -mt and without a SIGUSR2,
// every chunk goes to the log as it came.
class PieceCuts {
 public:
  // Options must live as long as the cuts.
  explicit PieceCuts(const Settings& Options);
  PieceCuts(const PieceCuts&) = delete;
  PieceCuts& operator=(const PieceCuts&) = delete;

  // At the capture's start: from now on SIGUSR2 asks for a cut, and the
  // clock's first boundary is the next one to come.
  void Open();
  // Records a chunk of n >= 1 bytes: first the cuts that are due, then the
  // chunk; with frame counting, a cut asked by the signal closes the piece
  // right after the first frame end in the chunk.
  RecordResult Record(const unsigned char* Chunk, size_t n);
  // While the port is quiet: closes the active piece when a cut is due.
  RecordResult Poll();
  // While the port is gone: as Poll, and a cut asked by the signal that
  // waits for a frame end (none comes now) closes the piece as the clock
  // does, at the last frame end.
  RecordResult PollWhileGone();

 private:
  // True once each time the clock passes a boundary.
  bool ClockDue();
  RecordResult CutsDue(bool PortGone);
  // Record, once the chunk's read time is set.
  RecordResult RecordRead(const unsigned char* Chunk, size_t n);

  const int Period_;
  const bool Framed_;
  // The next boundary, in seconds of the UTC clock; -1 without -mt.
  long long NextBoundary_ = -1;
  // A cut asked by the signal that waits for the next frame end; while the
  // port is gone, or once the frame not finished is longer than any frame,
  // it is the clock's cut.
  bool SignalPending_ = false;
};
