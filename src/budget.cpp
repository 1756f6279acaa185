// The disk budget: at most so many pieces of this run (-mn) and a floor of
// free space on the log's filesystem (-free). Only pieces this run made are
// ever removed, oldest first, and only once their hand-over has ended.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagtap.h"

namespace {

// This run's pieces not yet removed start at this number.
int gOldestKept = 0;
// Free bytes as last seen, less what was recorded since: looked at again
// only when it nears the floor, at a new piece and once a second.
uint64_t gFreeEstimate = 0;
RunEvents* gBudgetEvents = nullptr;
const Settings* gBudgetSettings = nullptr;

uint64_t FreeBytes() {
  struct statvfs Fs = {};
  // Unknown free space is no reason to stop a capture.
  if (statvfs(gLogOutputFile, &Fs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(Fs.f_bavail) * Fs.f_frsize;
}

bool CanRemove() {
  return gOldestKept < gLogFileNumber && gOldestKept < HandOverDone();
}

// Removes the oldest piece of this run; a piece already gone (moved away
// by the hand-over program, say) is passed over in silence.
template <typename Announce>
void RemoveOldest(Announce Say) {
  char Piece[kNumberedNameSize];
  if (FormNumberedName(Piece, gOldestKept) && unlink(Piece) == 0) Say(Piece);
  ++gOldestKept;
}

BudgetResult KeepFloor(size_t n) {
  uint64_t Free = FreeBytes();
  while (Free < gBudgetSettings->FreeFloorBytes + n && CanRemove()) {
    RemoveOldest([](const char* Piece) {
      printf("Removed %s to keep %lluM bytes free \n", Piece,
             static_cast<unsigned long long>(gBudgetSettings->FreeFloorBytes >>
                                             20));
      gBudgetEvents->PieceRemoved(Piece, "free-space");
    });
    (void)fflush(stdout);
    Free = FreeBytes();
  }
  gFreeEstimate = Free;
  if (Free >= gBudgetSettings->FreeFloorBytes + n) return BudgetResult::kKept;
  printf(
      "Free space of %s below %lluM bytes, no piece of this run left to remove \n",
      gLogOutputFile,
      static_cast<unsigned long long>(gBudgetSettings->FreeFloorBytes >> 20));
  return BudgetResult::kExhausted;
}

}  // namespace

void BudgetStart(int First, const Settings& Options, RunEvents& Events) {
  gBudgetSettings = &Options;
  gBudgetEvents = &Events;
  gOldestKept = First;
  gFreeEstimate = 0;
}

BudgetResult BudgetBeforeChunk(size_t n) {
  if (gBudgetSettings->FreeFloorBytes == 0 || LogIsStream())
    return BudgetResult::kKept;
  if (ChunkStartsNewPiece(n) ||
      gFreeEstimate < gBudgetSettings->FreeFloorBytes + n) {
    const BudgetResult Result = KeepFloor(n);
    if (Result != BudgetResult::kKept) return Result;
  }
  gFreeEstimate -= n;
  return BudgetResult::kKept;
}

BudgetResult BudgetCheck() {
  if (gBudgetSettings->FreeFloorBytes == 0 || LogIsStream())
    return BudgetResult::kKept;
  return KeepFloor(0);
}

void BudgetTrim() {
  if (gBudgetSettings->MaxPieces == 0) return;
  while (gLogFileNumber - gOldestKept > gBudgetSettings->MaxPieces &&
         CanRemove()) {
    RemoveOldest([](const char* Piece) {
      printf("Removed %s to keep %d pieces \n", Piece,
             gBudgetSettings->MaxPieces);
      gBudgetEvents->PieceRemoved(Piece, "count");
    });
    (void)fflush(stdout);
  }
}
