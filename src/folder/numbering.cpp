// Numbering across runs: the number past every name used, from every
// source that survives, so that a store never gets other bytes under a
// name it already holds.
#include "folder/numbering.h"

#include <algorithm>
#include <cstdio>

#include "folder/handoverstate.h"
#include "folder/logfile.h"
#include "shown.h"

namespace {

void ReportLost(int Highest, const char* StatePath) {
  char Copy[kCopyPathSize];
  if (!CopyPathOf(StatePath, Copy)) Copy[0] = '\0';
  char Last[kNumberedNameSize];
  if (Highest > 0 && FormNumberedName(Last, Highest - 1)) {
    printf(
        "Hand-over state of %s lost; the last piece any source shows is %s: to number on after it, echo 'last %d' > %s (numbering from 00 again would give the store's names to other bytes) \n",
        Shown(gLogOutputFile).Text, Shown(Last).Text, Highest,
        Shown(Copy).Text);
  } else {
    printf(
        "Hand-over state of %s lost and no source shows its last piece: write the number to go on from, echo 'last N' > %s (numbering from 00 again would give the store's names to other bytes) \n",
        Shown(gLogOutputFile).Text, Shown(Copy).Text);
  }
  (void)fflush(stdout);
}

}  // namespace

int NumberFromEverySource(const Settings& Options, const KeptState& Kept,
                          int JournalPast) {
  if (!Options.AppendRuns) return 0;
  int Highest = std::max(JournalPast, PastHighestPiece());
  char State[kStatePathSize];
  if (Kept.State == KeptState::How::kNone || !StatePathOf(Options, State)) {
    return std::max(Highest, 0);
  }
  const bool Current =
      Kept.State == KeptState::How::kRead || Kept.Copy.How == KeptNumber::kRead;
  const bool Lost = Kept.State == KeptState::How::kLost ||
                    Kept.State == KeptState::How::kForeign ||
                    Kept.Copy.How == KeptNumber::kLost;
  if (Kept.State == KeptState::How::kRead) {
    Highest = std::max(Highest, Kept.Text.Last);
  }
  if (Kept.Copy.How == KeptNumber::kRead) {
    Highest = std::max(Highest, Kept.Copy.Number);
  }
  Highest = std::max(Highest, SetAsideNumber(State));
  // Pieces in the folder say nothing of those a hand-over moved away, and
  // a journal need not have been kept by every run.
  if (Lost && !Current) {
    ReportLost(Highest, State);
    return -1;
  }
  return std::max(Highest, 0);
}
