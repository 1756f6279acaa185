// The schedule of the hand-overs owed: pieces whose hand-over failed, each
// with its own next try.
#pragma once

// Each failed piece waits its own delay: a second after its first failure,
// doubling with each failed try to five minutes. A piece is tried only once
// it is due; of those due, the oldest piece goes first.
class OwedPieces {
 public:
  // At most so many at once; with so many owed, new pieces wait too.
  static constexpr int kMax = 32;
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kLongestDelayMs = 300000;

  struct Entry {
    int Number;
    // The wait before this next try; 0 for a piece due at once.
    int DelayMs;
    long long DueMs;
    // Cut short by a kill in an earlier run: its next try is a repeat.
    bool Again;
  };

  // The delay after a try that came DelayMs after the one before (0 for a
  // first try).
  static int NextDelay(int DelayMs);
  // Piece Number failed a try that waited DelayMs: owed, due after the
  // next delay from NowMs. False when kMax are owed already.
  bool Fail(int Number, int DelayMs, long long NowMs);
  // A piece an earlier run owed or was handing over: due at once.
  bool AddDue(int Number, bool Again);
  // The index of the oldest piece due at NowMs, or -1.
  int Due(long long NowMs) const;
  // When the next piece falls due, or -1 when none is owed.
  long long NextDueMs() const;
  // Takes the piece at Index off the list.
  Entry Take(int Index);
  // Makes every owed piece due at NowMs (what held them back is over);
  // each keeps its delay, so one that fails again waits twice as long.
  void AllDue(long long NowMs);

  int Count() const { return Count_; }
  bool Full() const { return Count_ == kMax; }
  const Entry& At(int Index) const { return List_[Index]; }

 private:
  Entry List_[kMax] = {};
  int Count_ = 0;
};
