// The capture folder's owner: the order in which a chunk, a quiet port or
// a lost one reaches the cuts, the log files, the budget and the
// hand-overs.
#include "folder/owner.h"

#include "folder/logfile.h"

Folder::Folder(const Settings& Options, RunEvents& Events,
               const KeptState& Kept)
    : HandOvers_(Options, Events, gLogFileNumber, Kept),
      Budget_(Options, Events, gLogFileNumber, &HandOvers_),
      Cuts_(Options),
      Closed_(PiecesClosed()) {}

void Folder::Tidy() {
  Closed_ = PiecesClosed();
  HandOvers_.SkipBelow(Budget_.OldestKept());
  HandOvers_.Poll();
  Budget_.Trim(HandOvers_.Done());
}

FolderResult Folder::Take(const unsigned char* Chunk, size_t n) {
  const BudgetResult Budget = Budget_.BeforeChunk(n, HandOvers_.Done());
  if (Cuts_.Record(Chunk, n) != RecordResult::kRecorded) {
    return FolderResult::kLogFailed;
  }
  // A new piece is handed over at once, and may let the budget go on.
  if (PiecesClosed() != Closed_) Tidy();
  return Budget == BudgetResult::kKept ? FolderResult::kRecorded
                                       : FolderResult::kDiskFull;
}

FolderResult Folder::Quiet() {
  if (Cuts_.Poll() != RecordResult::kRecorded) return FolderResult::kLogFailed;
  Tidy();
  return FolderResult::kRecorded;
}

FolderResult Folder::WhileGone() {
  if (Cuts_.PollWhileGone() != RecordResult::kRecorded) {
    return FolderResult::kLogFailed;
  }
  Tidy();
  return FolderResult::kRecorded;
}

FolderResult Folder::Flush() {
  if (!FlushLogOutputFile()) return FolderResult::kLogFailed;
  return Budget_.Check(HandOvers_.Done()) == BudgetResult::kKept
             ? FolderResult::kRecorded
             : FolderResult::kDiskFull;
}
