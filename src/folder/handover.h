// The hand-over of closed pieces (-z) of one capture.
#pragma once

#include <sys/types.h>

#include "diagtap.h"
#include "folder/handoverstate.h"
#include "folder/logfile.h"
#include "folder/owed.h"
#include "runevents.h"

// Each closed piece, in order, is given to the program of -z as its only
// argument, without a shell. One runs at a time and the rest wait as a
// range of piece numbers, so a slow or hanging program costs the capture
// nothing. How each ended is told to the run's events. A hand-over that
// fails or cannot be started (the program missing for a while, a network
// down) is owed: each owed piece is tried again on its own schedule, after
// a delay that doubles from a second to five minutes, the oldest due piece
// first, while later pieces go on; it is given up only when the piece is
// gone. Each call starts at most one program, so a program that keeps
// failing never holds the capture. With -a the hand-overs go on across runs:
// the next piece to hand over, those owed and the last number the folder used
// are kept in a file beside the log ("<name>.handover", the number past
// every name used also in "<name>.handover.last", both saved at each new
// piece before its hand-over), durable, so that what
// a killed run left waiting, and the active file it left (a piece from the
// next start), are handed over at the next start, before the new ones, and
// numbering never goes back whatever the hand-over moved away.
class HandOvers {
 public:
  // For a run whose first piece will carry number First, the state an
  // earlier run kept as Kept found it.
  HandOvers(const Settings& Options, RunEvents& Events, int First,
            const KeptState& Kept);
  // Reaps a hand-over that ended and starts the next; never waits.
  void Poll() {
    Reap();
    StartNext();
  }
  // Reaps a hand-over that ended and tells how it ended; starts nothing.
  void Reap();
  // The pieces below First are gone (the disk budget removed them before
  // their hand-over): none of them is started.
  void SkipBelow(int First) {
    if (First > SkipBelow_) SkipBelow_ = First;
  }
  // Every piece below this number has been handed over, is owed or is
  // being handed over.
  int Done() const;
  // The numbered piece whose hand-over runs now; -1 for none.
  int RunningPiece() const { return Running_ > 0 ? RunningNumber_ : -1; }
  // The disk budget needs the running piece's room: its hand-over is
  // stopped (killed with its process group) and told as "stopped".
  void StopRunningPiece();
  // The disk budget removed piece Number: an owed hand-over of it is given
  // up.
  void Removed(int Number);
  // No hand-over runs now.
  bool Idle() const { return Running_ < 0; }
  // The hand-over of piece Number failed and waits for its next try.
  bool IsOwed(int Number) const;
  // At the end of a capture: hands over the active file too and waits for
  // the queue to drain, a few seconds at most for the whole of it; owed
  // pieces not due are not tried. What is left is said (and kept for the
  // next start with -a, where a hand-over still running then is stopped,
  // so that it never runs beside the next start's repeat). StopAsked says
  // whether a new stop request came: it ends the wait at once.
  void Finish(bool (*StopAsked)());

  // Hand-overs owed (failed, waiting for their next try) at most at once;
  // with so many owed, new pieces wait too.
  static constexpr int kMaxOwed = OwedPieces::kMax;

 private:
  // Takes up the state an earlier run left; false when it names pieces
  // past First (it is not this folder's).
  bool LoadState(const StateText& State, int First);
  // Without a state: the earlier pieces count as handed over, but for the
  // active file this start closed.
  void FromEarlierActive(int First);
  // Puts an unreadable state file aside, says so, and hands over every
  // piece in the folder again.
  void SetStateAside(int First);
  // Every piece in the folder is handed over again.
  void HandAllAgain(int First);
  // The try of piece Number that waited DelayMs failed: owed, with its
  // next try said; its next try is no repeat.
  void Failed(const char* Name, int Number, int DelayMs);
  enum class TryEnd { kStarted, kFailed, kPassed };
  // Tries piece Number (Owed: a try of an owed piece): started, failed to
  // start (now owed), or passed over (the piece is gone or not the
  // program's own).
  TryEnd TryPiece(int Number, int DelayMs, bool Again, bool Owed);
  // Stops the hand-over that still runs at the end (its process group),
  // and reaps it.
  void StopRunning();
  // Leaves what is unfinished at a stop, and says so.
  void LeaveUnfinished();
  // Starts the program on Name (piece Number, -1 for the active file);
  // false (reported) when it cannot be started.
  bool Spawn(const char* Name, int Number, bool Again);
  // Starts the next hand-over when none runs: at most one program.
  void StartNext();
  // Tells the run's events how many pieces are owed, when that changed.
  void TellOwed();
  bool Drained() const;
  // Keeps the next piece to hand over, the one running (-1 for none), the
  // owed ones and the next number the folder gives, in the state file,
  // durable.
  void SaveState();

  // The program; empty for none.
  const char* Program_;
  RunEvents& Events_;
  // The next piece never yet handed over.
  int Next_;
  int SkipBelow_ = 0;
  // This run's first piece; the ones before are earlier runs'.
  int FirstOfRun_;
  // With -a: the state file; empty without.
  char StatePath_[kStatePathSize] = "";
  // That the program is one another user can write has been told.
  bool UnsafeTold_ = false;
  // That the state cannot be saved has been told.
  bool SaveFailedTold_ = false;
  // The number kept in the state's copy; -1 before the first.
  int CopiedLast_ = -1;
  // The piece whose hand-over a kill cut short in an earlier run; -1.
  int Repeated_ = -1;
  // Pieces below this are all handed over again (the state was lost).
  int AgainBelow_ = -1;
  OwedPieces Owed_;
  int OwedTold_ = 0;
  pid_t Running_ = -1;
  // When the running hand-over started, as its process's start time.
  unsigned long long RunningStart_ = 0;
  // The piece whose hand-over runs; -1 for the active file.
  int RunningNumber_ = -1;
  // The delay before the running try, 0 for a first try.
  int RunningDelayMs_ = 0;
  char RunningName_[kPieceFileSize] = "";
  // The active file waits for the numbered pieces at the end.
  bool ActivePending_ = false;
  bool ActiveStarted_ = false;
};
