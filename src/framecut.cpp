// The cut at frame ends: where a rotation with frame counting closes the
// active file, the move of an unfinished frame to the next piece, and the
// frames and lead-in of each piece as the files end up.
#include "framecut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

FrameScanner* gCutScanner = nullptr;
// Whether the active file holds a flag, and its bytes after the last one
// (all of them without one).
bool gActiveHasFlag = false;
uint64_t gActiveTail = 0;
// The counts when the active file began, and the lead-in bytes that came
// into it from the piece before.
FrameCounts gActiveBase = {};
uint64_t gCarriedLeadIn = 0;

}  // namespace

void FrameCutStart(FrameScanner* Scanner) {
  gCutScanner = Scanner;
  gActiveHasFlag = false;
  gActiveTail = 0;
  gActiveBase = Scanner != nullptr ? Scanner->Counts() : FrameCounts{};
  gCarriedLeadIn = 0;
}

bool FrameCutActive() { return gCutScanner != nullptr; }

void FrameCutWritten(const unsigned char* Bytes, size_t Size) {
  if (gCutScanner == nullptr || Size == 0) return;
  gCutScanner->Scan(Bytes, Size);
  const void* Flag = memrchr(Bytes, kFrameFlag, Size);
  if (Flag == nullptr) {
    gActiveTail += Size;
    return;
  }
  gActiveHasFlag = true;
  gActiveTail = static_cast<size_t>(Bytes + Size -
                                    static_cast<const unsigned char*>(Flag)) -
                1;
}

FrameCut PlanFrameCut(const unsigned char* Chunk, size_t n, size_t Room) {
  // The last flag that keeps the piece within the split size.
  const void* Flag = memrchr(Chunk, kFrameFlag, Room < n ? Room : n);
  if (Flag != nullptr) {
    return {
        static_cast<size_t>(static_cast<const unsigned char*>(Flag) - Chunk) +
            1,
        true, 0};
  }
  // The active file's last flag: the unfinished frame after it moves on.
  if (gActiveHasFlag && gActiveTail <= kLongestFrame) {
    return {0, true, gActiveTail};
  }
  // No frame at all in reach: cut by size, as without frames.
  if (gActiveTail > kLongestFrame) return {0, true, 0};
  // The active file is one frame not finished yet (or nothing): it is
  // never cut, and grows past the split size up to the flag that ends it,
  // so that a frame longer than the split size stays whole.
  const void* First = memchr(Chunk, kFrameFlag, n);
  if (First == nullptr) return {n, false, 0};
  return {
      static_cast<size_t>(static_cast<const unsigned char*>(First) - Chunk) + 1,
      true, 0};
}

FrameCounts FrameCutClosed(uint64_t Carried) {
  FrameCounts Piece = FrameCutActiveCounts();
  if (gCutScanner == nullptr) return Piece;
  // The tail holds no flag, so every frame counted ended in the piece; only
  // lead-in bytes may go with it.
  const uint64_t Pending = gCutScanner->LeadInSinceFlag();
  const uint64_t LeadInMoved = Carried < Pending ? Carried : Pending;
  Piece.LeadIn -= LeadInMoved;
  gActiveBase = gCutScanner->Counts();
  gCarriedLeadIn = LeadInMoved;
  gActiveHasFlag = false;
  gActiveTail = Carried;
  return Piece;
}

void FrameCutReopened(uint64_t Existing) {
  gActiveHasFlag = false;
  gActiveTail = Existing;
}

FrameCounts FrameCutActiveCounts() {
  if (gCutScanner == nullptr) return {};
  const FrameCounts& Now = gCutScanner->Counts();
  return {Now.Good - gActiveBase.Good, Now.Bad - gActiveBase.Bad,
          Now.LeadIn - gActiveBase.LeadIn + gCarriedLeadIn};
}

uint64_t FrameCutMovable() {
  return gCutScanner != nullptr && gActiveHasFlag &&
                 gActiveTail <= kLongestFrame
             ? gActiveTail
             : 0;
}

uint64_t FrameCutTail() { return gActiveTail; }

// An empty active file (a piece just closed at a flag, or the start) ends
// at a frame end too.
bool FrameCutAtFrameEnd() { return gCutScanner == nullptr || gActiveTail == 0; }

CarryResult CarryTail(int From, uint64_t Carry, FILE* To, int* Errno) {
  struct stat Piece = {};
  if (fstat(From, &Piece) != 0) {
    *Errno = errno;
    return CarryResult::kKept;
  }
  const auto Length = static_cast<uint64_t>(Piece.st_size);
  if (Carry > Length) {
    *Errno = EINVAL;
    return CarryResult::kKept;
  }
  const uint64_t Keep = Length - Carry;
  unsigned char Buffer[8192];
  for (uint64_t At = Keep; At < Length;) {
    const size_t Want = Length - At < sizeof Buffer
                            ? static_cast<size_t>(Length - At)
                            : sizeof Buffer;
    const ssize_t Got = pread(From, Buffer, Want, static_cast<off_t>(At));
    if (Got <= 0) {
      *Errno = Got < 0 ? errno : EIO;
      return CarryResult::kKept;
    }
    if (fwrite(Buffer, 1, static_cast<size_t>(Got), To) !=
        static_cast<size_t>(Got)) {
      *Errno = errno;
      return CarryResult::kKept;
    }
    At += static_cast<uint64_t>(Got);
  }
  // The frame is on the disk in the new file before the piece lets go of
  // it.
  if (fflush(To) != 0 || fsync(fileno(To)) != 0) {
    *Errno = errno;
    return CarryResult::kKept;
  }
  if (ftruncate(From, static_cast<off_t>(Keep)) != 0) {
    *Errno = errno;
    return CarryResult::kKept;
  }
  if (fsync(From) != 0) {
    *Errno = errno;
    return CarryResult::kFailed;
  }
  return CarryResult::kMoved;
}
