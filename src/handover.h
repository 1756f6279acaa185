// The hand-over of closed pieces (-z) of one capture.
#pragma once

#include <sys/types.h>

#include "diagtap.h"

// Each closed piece, in order and once, is given to the program of -z as
// its only argument, without a shell. One runs at a time and the rest wait
// as a range of piece numbers, so a slow or hanging program costs the
// capture nothing. How each ended is told to the run's events. With -a the
// hand-overs go on across runs: the next piece to hand over is kept in a
// file beside the log ("<name>.handover"), durable, so that the pieces a
// killed run left waiting, and the active file it left (a piece from the
// next start), are handed over at the next start, before the new ones.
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
  // Every piece below this number has been handed over.
  int Done() const;
  // At the end of a capture: hands over the active file too and waits for
  // the queue to drain; a new stop request ends the wait.
  void Finish();

 private:
  // Starts the program on Name; false (reported) when it cannot be started.
  bool Spawn(const char* Name);
  // Starts the next hand-over when none runs.
  void StartNext();
  bool Drained() const;
  // Keeps the next piece to hand over, and the one running (-1 for none),
  // in the state file, durable.
  void SaveState(int Running) const;

  // The program; empty for none.
  const char* Program_;
  RunEvents& Events_;
  // The piece being handed over, or the next one.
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
  pid_t Running_ = -1;
  char RunningName_[kNumberedNameSize] = "";
  // The active file waits for the numbered pieces at the end.
  bool ActivePending_ = false;
  bool ActiveStarted_ = false;
};
