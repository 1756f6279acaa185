// The one owner of the capture folder on the capture's behalf: the
// pieces' cuts, the disk budget and the hand-overs of one run, over the log
// files. The capture hands it chunks and tells it when the port is quiet
// or gone; what happens to each piece goes to the run's events.
#pragma once

#include <cstddef>

#include "diagtap.h"
#include "folder/budget.h"
#include "folder/cut.h"
#include "folder/handover.h"
#include "folder/handoverstate.h"
#include "runevents.h"

// How taking bytes ended: recorded, a failure of the log that lost data,
// or at the free-space floor with no piece left to remove (the bytes are
// recorded all the same).
enum class FolderResult { kRecorded, kLogFailed, kDiskFull };

class Folder {
 public:
  // The log is claimed and numbered; Kept is the state an earlier run kept,
  // as the start read it.
  Folder(const Settings& Options, RunEvents& Events, const KeptState& Kept);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // When the capture begins: the clock's first cut is set from now.
  void Open() { Cuts_.Open(); }
  // Records a chunk of n >= 1 bytes read from the port, the floor kept
  // before it; a piece it closes is handed over.
  FolderResult Take(const unsigned char* Chunk, size_t n);
  // The port is quiet: a piece due on the clock or asked for closes, then
  // Tidy.
  FolderResult Quiet();
  // The port is gone: the same, for what came before the loss.
  FolderResult WhileGone();
  // Finished hand-overs reaped, the next started, the piece count kept.
  void Tidy();
  // What was read has waited long enough: onto the disk, and the free
  // space looked at again.
  FolderResult Flush();
  // At the end: the last hand-overs, the active file's among them, until
  // StopAsked says a new stop request came.
  void Finish(bool (*StopAsked)()) { HandOvers_.Finish(StopAsked); }

 private:
  HandOvers HandOvers_;
  DiskBudget Budget_;
  // The pieces closed on the clock and on request.
  PieceCuts Cuts_;
  // Pieces closed so far, as the log files count them.
  unsigned long Closed_;
};
