// The disk budget (-mn, -free) of one capture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diagtap.h"
#include "folder/handover.h"

enum class BudgetResult { kKept, kExhausted };

// At most so many pieces (-mn) and a floor of free space on the log's
// filesystem (-free). The pieces are this run's, or with -a the folder's
// whole sequence across runs, whatever suffix a hand-over gave them; files
// of other names are never touched. They go oldest first, once their
// hand-over has ended or is owed; only to keep the floor does a piece go
// before it, and that is said. The piece whose hand-over runs is passed
// over, a hole left, while any other may go; only when nothing else is
// left is its hand-over stopped and the piece removed. Each removal is
// told to the run's events and to the hand-overs.
class DiskBudget {
 public:
  // For a run whose first piece will carry number First; Hand, when
  // given, tells which pieces are owed their hand-over.
  DiskBudget(const Settings& Options, RunEvents& Events, int First,
             HandOvers* Hand = nullptr);
  // Before a chunk of n bytes is recorded (and a new piece started for it):
  // keeps the free-space floor, removing this run's oldest pieces below
  // HandedOver. When none is left, says so and returns kExhausted; the
  // chunk still fits (the floor is larger than any chunk) and the capture
  // then ends.
  BudgetResult BeforeChunk(size_t n, int HandedOver);
  // Looks at the free space again (another writer may share the disk).
  BudgetResult Check(int HandedOver);
  // Removes the pieces beyond the piece count, once handed over.
  void Trim(int HandedOver);
  // Every piece below this number is gone, but for the one whose
  // hand-over ran when the budget passed it.
  int OldestKept() const { return OldestKept_; }

 private:
  BudgetResult KeepFloor(size_t n, int HandedOver);
  // Whether piece Number may go: handed over or owed (below HandedOver),
  // or BeforeHandOver, and not under a running hand-over.
  bool MayGo(int Number, int HandedOver, bool BeforeHandOver) const;
  // The oldest piece that may go, -1 for none.
  int OldestThatMayGo(int HandedOver, bool BeforeHandOver);
  // Removes piece Number, for Reason ("count", "free-space",
  // "free-space-before-handover"); the journal's reason of a piece whose
  // hand-over is owed ends in "-owed".
  void Remove(int Number, const char* Reason);
  // Removes the oldest piece that may go; false when none may.
  bool RemoveOldest(const char* Reason, int HandedOver, bool BeforeHandOver);

  const Settings& Options_;
  RunEvents& Events_;
  HandOvers* Hand_;
  // The pieces not yet removed start at this number, but for Spared_.
  int OldestKept_;
  // A piece below OldestKept_ kept because its hand-over ran; -1 for none.
  int Spared_ = -1;
  // Free bytes as last seen, less what was recorded since: looked at again
  // only when it nears the floor, at a new piece and once a second.
  uint64_t FreeEstimate_ = 0;
};
