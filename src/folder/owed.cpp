// The schedule of the hand-overs owed.
#include "folder/owed.h"

int OwedPieces::NextDelay(int DelayMs) {
  if (DelayMs <= 0) return kFirstDelayMs;
  return DelayMs >= kLongestDelayMs / 2 ? kLongestDelayMs : 2 * DelayMs;
}

bool OwedPieces::Fail(int Number, int DelayMs, long long NowMs) {
  if (Full()) return false;
  const int Delay = NextDelay(DelayMs);
  List_[Count_++] = {Number, Delay, NowMs + Delay, false};
  return true;
}

bool OwedPieces::AddDue(int Number, bool Again) {
  if (Full()) return false;
  List_[Count_++] = {Number, 0, 0, Again};
  return true;
}

// Only a due piece is taken: an oldest one that is not due yet waits its
// turn, and the due ones behind it go meanwhile.
int OwedPieces::Due(long long NowMs) const {
  int Oldest = -1;
  for (int i = 0; i < Count_; ++i) {
    if (List_[i].DueMs > NowMs) continue;
    if (Oldest < 0 || List_[i].Number < List_[Oldest].Number) Oldest = i;
  }
  return Oldest;
}

long long OwedPieces::NextDueMs() const {
  long long Next = -1;
  for (int i = 0; i < Count_; ++i) {
    if (Next < 0 || List_[i].DueMs < Next) Next = List_[i].DueMs;
  }
  return Next;
}

OwedPieces::Entry OwedPieces::Take(int Index) {
  const Entry Taken = List_[Index];
  for (int i = Index; i + 1 < Count_; ++i) List_[i] = List_[i + 1];
  --Count_;
  return Taken;
}

void OwedPieces::AllDue(long long NowMs) {
  for (int i = 0; i < Count_; ++i) {
    if (List_[i].DueMs > NowMs) List_[i].DueMs = NowMs;
  }
}
