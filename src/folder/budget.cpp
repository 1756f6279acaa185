// The disk budget: the piece count and the free-space floor of a capture.
#include "folder/budget.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "folder/logfile.h"
#include "runevents.h"
#include "shown.h"

namespace {

uint64_t FreeBytes() {
  struct statvfs Fs = {};
  // Unknown free space is no reason to stop a capture.
  if (statvfs(gLogOutputFile, &Fs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(Fs.f_bavail) * Fs.f_frsize;
}

}  // namespace

DiskBudget::DiskBudget(const Settings& Options, RunEvents& Events, int First,
                       const HandOvers* Hand)
    : Options_(Options), Events_(Events), Hand_(Hand), OldestKept_(First) {
  // With -a the folder's sequence is one: the earlier runs' pieces count
  // and go first.
  if (!Options.AppendRuns) return;
  const int Oldest = OldestPieceNumber();
  if (Oldest >= 0 && Oldest < First) OldestKept_ = Oldest;
}

// With -a the hand-overs go on across runs: HandedOver counts the
// earlier runs' pieces too.
bool DiskBudget::CanRemove(int HandedOver) const {
  return OldestKept_ < gLogFileNumber && OldestKept_ < HandedOver;
}

// A piece already gone (moved away by the hand-over program, say) is
// passed over in silence; one a hand-over renamed is found under its new
// suffix.
void DiskBudget::RemoveOldest(const char* Reason) {
  char Piece[kPieceFileSize];
  if (FindPieceFile(OldestKept_, true, Piece) && RemovePieceFile(Piece)) {
    const auto FloorMiB =
        static_cast<unsigned long long>(Options_.FreeFloorBytes >> 20);
    if (strcmp(Reason, "count") == 0) {
      printf("Removed %s to keep %d %s \n", Shown(Piece).Text,
             Options_.MaxPieces, Options_.MaxPieces == 1 ? "piece" : "pieces");
    } else if (strcmp(Reason, "free-space") == 0) {
      printf("Removed %s to keep %lluM bytes free \n", Shown(Piece).Text,
             FloorMiB);
    } else {
      printf("Removed %s before its hand-over to keep %lluM bytes free \n",
             Shown(Piece).Text, FloorMiB);
    }
    // An owed piece's hand-over did not end as the others' did.
    char Told[40];
    const bool Owed = Hand_ != nullptr && Hand_->IsOwed(OldestKept_) &&
                      strcmp(Reason, "free-space-before-handover") != 0;
    const int Made =
        snprintf(Told, sizeof(Told), "%s%s", Reason, Owed ? "-owed" : "");
    Events_.PieceRemoved(Piece, Made > 0 ? Told : Reason);
  }
  ++OldestKept_;
}

BudgetResult DiskBudget::KeepFloor(size_t n, int HandedOver) {
  const uint64_t Floor = Options_.FreeFloorBytes;
  uint64_t Free = FreeBytes();
  while (Free < Floor + n && CanRemove(HandedOver)) {
    RemoveOldest("free-space");
    (void)fflush(stdout);
    Free = FreeBytes();
  }
  // A slow hand-over never ends the capture: closed pieces still waiting
  // for theirs go too, oldest first, and that loss is said.
  while (Free < Floor + n && OldestKept_ < gLogFileNumber) {
    RemoveOldest("free-space-before-handover");
    (void)fflush(stdout);
    Free = FreeBytes();
  }
  FreeEstimate_ = Free;
  if (Free >= Floor + n) return BudgetResult::kKept;
  printf(
      "Free space of %s below %lluM bytes, no piece of this run left to remove \n",
      Shown(gLogOutputFile).Text, static_cast<unsigned long long>(Floor >> 20));
  return BudgetResult::kExhausted;
}

BudgetResult DiskBudget::BeforeChunk(size_t n, int HandedOver) {
  const uint64_t Floor = Options_.FreeFloorBytes;
  if (Floor == 0 || LogIsStream()) return BudgetResult::kKept;
  if (ChunkStartsNewPiece(n) || FreeEstimate_ < Floor + n) {
    const BudgetResult Result = KeepFloor(n, HandedOver);
    if (Result != BudgetResult::kKept) return Result;
  }
  FreeEstimate_ -= n;
  return BudgetResult::kKept;
}

BudgetResult DiskBudget::Check(int HandedOver) {
  if (Options_.FreeFloorBytes == 0 || LogIsStream()) {
    return BudgetResult::kKept;
  }
  return KeepFloor(0, HandedOver);
}

void DiskBudget::Trim(int HandedOver) {
  if (Options_.MaxPieces == 0) return;
  while (gLogFileNumber - OldestKept_ > Options_.MaxPieces &&
         CanRemove(HandedOver)) {
    RemoveOldest("count");
    (void)fflush(stdout);
  }
}
