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
                       HandOvers* Hand)
    : Options_(Options), Events_(Events), Hand_(Hand), OldestKept_(First) {
  // With -a the folder's sequence is one: the earlier runs' pieces count
  // and go first.
  if (!Options.AppendRuns) return;
  const int Oldest = OldestPieceNumber();
  if (Oldest >= 0 && Oldest < First) OldestKept_ = Oldest;
}

// With -a the hand-overs go on across runs: HandedOver counts the
// earlier runs' pieces too. The piece whose hand-over runs never goes
// while another may.
bool DiskBudget::MayGo(int Number, int HandedOver, bool BeforeHandOver) const {
  if (Hand_ != nullptr && Hand_->RunningPiece() == Number) return false;
  return BeforeHandOver || Number < HandedOver;
}

int DiskBudget::OldestThatMayGo(int HandedOver, bool BeforeHandOver) {
  if (Spared_ >= 0 && MayGo(Spared_, HandedOver, BeforeHandOver)) {
    return Spared_;
  }
  // The running piece is passed over, once: a hole the budget comes back
  // to when its hand-over has ended.
  if (Spared_ < 0 && OldestKept_ + 1 < gLogFileNumber &&
      !MayGo(OldestKept_, HandedOver, BeforeHandOver) && Hand_ != nullptr &&
      Hand_->RunningPiece() == OldestKept_ &&
      MayGo(OldestKept_ + 1, HandedOver, BeforeHandOver)) {
    Spared_ = OldestKept_++;
  }
  if (OldestKept_ < gLogFileNumber &&
      MayGo(OldestKept_, HandedOver, BeforeHandOver)) {
    return OldestKept_;
  }
  return -1;
}

// A piece already gone (moved away by the hand-over program, say) is
// passed over in silence; one a hand-over renamed is found under its new
// suffix.
void DiskBudget::Remove(int Number, const char* Reason) {
  if (Number == Spared_) {
    Spared_ = -1;
  } else {
    ++OldestKept_;
  }
  char Piece[kPieceFileSize];
  if (!FindPieceFile(Number, true, Piece) || !RemovePieceFile(Piece)) return;
  const auto FloorMiB =
      static_cast<unsigned long long>(Options_.FreeFloorBytes >> 20);
  if (strcmp(Reason, "count") == 0) {
    printf("Removed %s to keep %d %s \n", Shown(Piece).Text, Options_.MaxPieces,
           Options_.MaxPieces == 1 ? "piece" : "pieces");
  } else if (strcmp(Reason, "free-space") == 0) {
    printf("Removed %s to keep %lluM bytes free \n", Shown(Piece).Text,
           FloorMiB);
  } else {
    printf("Removed %s before its hand-over to keep %lluM bytes free \n",
           Shown(Piece).Text, FloorMiB);
  }
  // An owed piece's hand-over did not end as the others' did.
  char Told[40];
  const bool Owed = Hand_ != nullptr && Hand_->IsOwed(Number) &&
                    strcmp(Reason, "free-space-before-handover") != 0;
  const int Made =
      snprintf(Told, sizeof(Told), "%s%s", Reason, Owed ? "-owed" : "");
  Events_.PieceRemoved(Piece, Made > 0 ? Told : Reason);
  if (Hand_ != nullptr) Hand_->Removed(Number);
}

bool DiskBudget::RemoveOldest(const char* Reason, int HandedOver,
                              bool BeforeHandOver) {
  const int Number = OldestThatMayGo(HandedOver, BeforeHandOver);
  if (Number < 0) return false;
  Remove(Number, Reason);
  (void)fflush(stdout);
  return true;
}

BudgetResult DiskBudget::KeepFloor(size_t n, int HandedOver) {
  const uint64_t Floor = Options_.FreeFloorBytes;
  uint64_t Free = FreeBytes();
  while (Free < Floor + n && RemoveOldest("free-space", HandedOver, false)) {
    Free = FreeBytes();
  }
  // A slow hand-over never ends the capture: closed pieces still waiting
  // for theirs go too, oldest first, and that loss is said; the one whose
  // hand-over runs goes last, its hand-over stopped first.
  while (Free < Floor + n) {
    if (!RemoveOldest("free-space-before-handover", HandedOver, true)) {
      const int Running = Hand_ != nullptr ? Hand_->RunningPiece() : -1;
      if (Running < 0 || (Running != Spared_ && Running != OldestKept_)) break;
      Hand_->StopRunningPiece();
      Remove(Running, "free-space-before-handover");
      (void)fflush(stdout);
    }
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
  // A hole the budget left counts as a piece kept.
  while (gLogFileNumber - OldestKept_ + (Spared_ >= 0 ? 1 : 0) >
             Options_.MaxPieces &&
         RemoveOldest("count", HandedOver, false)) {
  }
}
