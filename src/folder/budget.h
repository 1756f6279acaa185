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
// hand-over has ended; only to keep the floor does a piece go before it,
// and that is said. Each removal is told to the run's events.
class DiskBudget {
 public:
  // For a run whose first piece will carry number First; Hand, when
  // given, tells which pieces are owed their hand-over.
  DiskBudget(const Settings& Options, RunEvents& Events, int First,
             const HandOvers* Hand = nullptr);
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
  // Every piece below this number is gone.
  int OldestKept() const { return OldestKept_; }

 private:
  BudgetResult KeepFloor(size_t n, int HandedOver);
  bool CanRemove(int HandedOver) const;
  // Removes the oldest piece, for Reason ("count", "free-space",
  // "free-space-before-handover"); the journal's reason of a piece whose
  // hand-over is owed ends in "-owed".
  void RemoveOldest(const char* Reason);

  const Settings& Options_;
  RunEvents& Events_;
  const HandOvers* Hand_;
  // The pieces not yet removed start at this number.
  int OldestKept_;
  // Free bytes as last seen, less what was recorded since: looked at again
  // only when it nears the floor, at a new piece and once a second.
  uint64_t FreeEstimate_ = 0;
};
