// The cut at frame ends: where a rotation with frame counting closes the
// active file, the move of an unfinished frame to the next piece, and the
// frames and lead-in of each piece as the files end up.
#include "folder/framecut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frames.h"

namespace {

FrameScanner* gCutScanner = nullptr;
// Whether the active file holds a frame end, and its bytes after the last
// one (all of them without one). A frame ends at a flag that follows a
// byte other than a flag: the flags after it open the next frame and go
// with it, so that no piece is only flags.
bool gActiveHasFlag = false;
uint64_t gActiveTail = 0;
// The active file's last byte: none (empty), a flag, or another byte.
enum class LastByte { kNone, kFlag, kOther };
LastByte gActiveLast = LastByte::kNone;
// When the tail's first byte was read: the time its piece tells when the
// tail moves there. 0 when not known or without a tail.
long long gTailReadUs = 0;

// Whether the flag at Chunk[At] ends a frame, the active file's last byte
// before Chunk[0].
bool EndsFrame(const unsigned char* Chunk, size_t At) {
  if (At > 0) return Chunk[At - 1] != kFrameFlag;
  return gActiveLast == LastByte::kOther;
}

// The first flag of the run of flags that ends at Chunk[At].
size_t RunStart(const unsigned char* Chunk, size_t At) {
  while (At > 0 && Chunk[At - 1] == kFrameFlag) --At;
  return At;
}

// One past the last frame end among the first Size bytes of Chunk, or 0.
size_t LastFrameEnd(const unsigned char* Chunk, size_t Size) {
  const void* Flag = memrchr(Chunk, kFrameFlag, Size);
  if (Flag == nullptr) return 0;
  const size_t At = RunStart(
      Chunk,
      static_cast<size_t>(static_cast<const unsigned char*>(Flag) - Chunk));
  // A run that reaches back to the chunk's start has no flag before it.
  return EndsFrame(Chunk, At) ? At + 1 : 0;
}
// The counts when the active file began, and the lead-in bytes that came
// into it from the piece before.
FrameCounts gActiveBase = {};
uint64_t gCarriedLeadIn = 0;

}  // namespace

void FrameCutStart(FrameScanner* Scanner) {
  gCutScanner = Scanner;
  gActiveHasFlag = false;
  gActiveTail = 0;
  gActiveLast = LastByte::kNone;
  gTailReadUs = 0;
  gActiveBase = Scanner != nullptr ? Scanner->Counts() : FrameCounts{};
  gCarriedLeadIn = 0;
}

bool FrameCutActive() { return gCutScanner != nullptr; }

void FrameCutWritten(const unsigned char* Bytes, size_t Size,
                     long long ReadUs) {
  if (gCutScanner == nullptr || Size == 0) return;
  gCutScanner->Scan(Bytes, Size);
  const size_t End = LastFrameEnd(Bytes, Size);
  gActiveLast =
      Bytes[Size - 1] == kFrameFlag ? LastByte::kFlag : LastByte::kOther;
  if (End == 0) {
    if (gActiveTail == 0) gTailReadUs = ReadUs;
    gActiveTail += Size;
    return;
  }
  gActiveHasFlag = true;
  gActiveTail = Size - End;
  gTailReadUs = gActiveTail > 0 ? ReadUs : 0;
}

size_t FirstFrameEnd(const unsigned char* Chunk, size_t n) {
  for (size_t At = 0; At < n; ++At) {
    const void* Flag = memchr(Chunk + At, kFrameFlag, n - At);
    if (Flag == nullptr) return 0;
    At = static_cast<size_t>(static_cast<const unsigned char*>(Flag) - Chunk);
    if (EndsFrame(Chunk, At)) return At + 1;
  }
  return 0;
}

FrameCut PlanFrameCut(const unsigned char* Chunk, size_t n, size_t Room) {
  // The last frame end that keeps the piece within the split size.
  const size_t End = LastFrameEnd(Chunk, Room < n ? Room : n);
  if (End > 0) return {End, true, 0};
  // The active file's last frame end: the unfinished frame after it (its
  // opening flags too) moves on.
  if (gActiveHasFlag && gActiveTail <= kLongestFrame) {
    return {0, true, gActiveTail};
  }
  // No frame at all in reach: cut by size, as without frames.
  if (gActiveTail > kLongestFrame) return {0, true, 0};
  // The active file is one frame not finished yet (or nothing): it is
  // never cut, and grows past the split size up to the flag that ends it,
  // so that a frame longer than the split size stays whole.
  const size_t First = FirstFrameEnd(Chunk, n);
  if (First == 0) return {n, false, 0};
  return {First, true, 0};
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
  // The carried bytes end where the piece ended, and keep their time.
  if (Carried == 0) {
    gActiveLast = LastByte::kNone;
    gTailReadUs = 0;
  }
  return Piece;
}

void FrameCutReopened(uint64_t Existing) {
  gActiveHasFlag = false;
  gActiveTail = Existing;
  // Bytes whose frames are not known: a flag after them closes a piece
  // that is not only flags.
  gActiveLast = Existing > 0 ? LastByte::kOther : LastByte::kNone;
  gTailReadUs = 0;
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

long long FrameCutTailReadUs() { return gTailReadUs; }

// An empty active file (a piece just closed at a frame end, or the start)
// ends at a frame end too.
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
