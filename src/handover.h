// The hand-over of closed pieces (-z) of one capture.
#pragma once

#include <sys/types.h>

#include "diagtap.h"

// With -a and -z: the number the next piece takes as an earlier run kept it
// in the hand-over state, 0 when none is kept. A start numbers on from the
// highest of this and the folder's pieces.
int KeptPieceNumber(const Settings& Options);

// Each closed piece, in order, is given to the program of -z as its only
// argument, without a shell. One runs at a time and the rest wait as a
// range of piece numbers, so a slow or hanging program costs the capture
// nothing. How each ended is told to the run's events. A hand-over that
// fails (the program missing for a while, a network down) is owed: tried
// again after a delay that doubles from a second to five minutes, oldest
// first, while later pieces go on; it is given up only when the disk budget
// removes the piece. With -a the hand-overs go on across runs: the next
// piece to hand over, those owed and the last number the folder used are
// kept in a file beside the log ("<name>.handover"), durable, so that what
// a killed run left waiting, and the active file it left (a piece from the
// next start), are handed over at the next start, before the new ones, and
// numbering never goes back whatever the hand-over moved away.
class HandOvers {
 public:
  // For a run whose first piece will carry number First.
  HandOvers(const Settings& Options, RunEvents& Events, int First);
  // Reaps a hand-over that ended and starts the next; never waits.
  void Poll();
  // The pieces below First are gone (the disk budget removed them before
  // their hand-over): none of them is started.
  void SkipBelow(int First) {
    if (First > SkipBelow_) SkipBelow_ = First;
  }
  // Every piece below this number has been handed over or is owed.
  int Done() const;
  // No hand-over runs now.
  bool Idle() const { return Running_ < 0; }
  // At the end of a capture: hands over the active file too and waits for
  // the queue to drain, each hand-over a few seconds at most; what is left
  // is said (and kept for the next start with -a). A new stop request ends
  // the wait at once.
  void Finish();

  // Hand-overs owed (failed, waiting for their next try) at most at once;
  // with so many owed, new pieces wait too.
  static constexpr int kMaxOwed = 32;

 private:
  struct Owed {
    int Number;
    int DelayMs;
    long long DueMs;
    // Cut short by a kill in an earlier run: its next try is a repeat.
    bool Again;
  };
  // Reads the state file an earlier run left; false when it is unreadable.
  bool LoadState(int First);
  // Puts an unreadable state file aside, says so, and hands over every
  // piece in the folder again.
  void SetStateAside(int First);
  // The piece Number failed its hand-over: owed, or its delay doubled; its
  // next try is no repeat.
  void Failed(int Number);
  // The owed piece to try now, or -1.
  int DueOwed(long long NowMs) const;
  void DropOwed(int Index);
  // Leaves what is unfinished at a stop, and says so.
  void LeaveUnfinished();
  // Starts the program on Name (piece Number, -1 for the active file);
  // false (reported) when it cannot be started.
  bool Spawn(const char* Name, int Number, bool Again);
  // Starts the next hand-over when none runs.
  void StartNext();
  bool Drained() const;
  // Keeps the next piece to hand over, the one running (-1 for none), the
  // owed ones and the next number the folder gives, in the state file,
  // durable.
  void SaveState() const;

  // The program; empty for none.
  const char* Program_;
  RunEvents& Events_;
  // The next piece never yet handed over.
  int Next_;
  int SkipBelow_ = 0;
  // This run's first piece; the ones before are earlier runs'.
  int FirstOfRun_;
  // With -a: the state file; empty without.
  char StatePath_[kPathSize + 16] = "";
  // A name in the way of the state's temporary file has been told.
  mutable bool TempRefusedTold_ = false;
  // The piece whose hand-over a kill cut short in an earlier run; -1.
  int Repeated_ = -1;
  // Pieces below this are all handed over again (the state was lost).
  int AgainBelow_ = -1;
  Owed Owed_[kMaxOwed] = {};
  int OwedCount_ = 0;
  pid_t Running_ = -1;
  // The piece whose hand-over runs; -1 for the active file.
  int RunningNumber_ = -1;
  long long RunningSinceMs_ = 0;
  // The delay before the running try, 0 for a first try.
  int RunningDelayMs_ = 0;
  char RunningName_[kPieceFileSize] = "";
  // The active file waits for the numbered pieces at the end.
  bool ActivePending_ = false;
  bool ActiveStarted_ = false;
};
