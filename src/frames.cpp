// The frame scanner: runs between flags and escapes are summed sixteen
// bytes at a time, as the scan must cost little beside the read itself.
#include "frames.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

// The sum of the bytes of a whole frame, its own sum included, when
// nothing in it changed.
constexpr uint16_t kGoodResidue = 0xF0B8;
// The reflected polynomial of CRC-16/X.25.
constexpr uint16_t kPolynomial = 0x8408;

// Bytes summed at a time while no flag or escape is among them.
constexpr size_t kStride = 16;
using CrcTable = std::array<std::array<uint16_t, 256>, kStride>;

// Row K: the sum of a byte followed by K zero bytes, for kStride bytes at
// a time.
constexpr CrcTable MakeTables() {
  CrcTable Tables = {};
  for (unsigned Byte = 0; Byte < 256; ++Byte) {
    auto Crc = static_cast<uint16_t>(Byte);
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = static_cast<uint16_t>((Crc & 1U) != 0 ? (Crc >> 1) ^ kPolynomial
                                                  : Crc >> 1);
    }
    Tables[0][Byte] = Crc;
  }
  for (size_t Row = 1; Row < kStride; ++Row) {
    for (size_t Byte = 0; Byte < 256; ++Byte) {
      const uint16_t Prev = Tables[Row - 1][Byte];
      Tables[Row][Byte] =
          static_cast<uint16_t>((Prev >> 8) ^ Tables[0][Prev & 0xFFU]);
    }
  }
  return Tables;
}

constexpr CrcTable kTables = MakeTables();

uint16_t CrcByte(uint16_t Crc, unsigned char Byte) {
  return static_cast<uint16_t>((Crc >> 8) ^ kTables[0][(Crc ^ Byte) & 0xFFU]);
}

// The high bit of each byte of Word that is a flag or an escape; bits
// above the lowest one set may be false, the lowest is always right.
uint64_t SpecialBits(uint64_t Word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t Flags = Word ^ (kOnes * kFrameFlag);
  const uint64_t Escapes = Word ^ (kOnes * kFrameEscape);
  return (((Flags - kOnes) & ~Flags) | ((Escapes - kOnes) & ~Escapes)) & kHighs;
}

// Where in Bits (of a word loaded from memory) the first flag or escape
// is: the byte's index.
size_t FirstSpecial(uint64_t Bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(Bits)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(Bits)) / 8;
#endif
}

// The sum of Count bytes (fewer than kStride) in one step: no byte waits
// for the one before it.
uint16_t CrcShort(uint16_t Crc, const unsigned char* Bytes, size_t Count) {
  if (Count == 0) return Crc;
  if (Count == 1) return CrcByte(Crc, Bytes[0]);
  const auto& T = kTables;
  unsigned Sum = T[Count - 1][(Crc ^ Bytes[0]) & 0xFFU] ^
                 T[Count - 2][((Crc >> 8) ^ Bytes[1]) & 0xFFU];
  for (size_t At = 2; At < Count; ++At) Sum ^= T[Count - 1 - At][Bytes[At]];
  return static_cast<uint16_t>(Sum);
}

}  // namespace

void FrameScanner::PortReturned() {
  if (!LeadIn_ && (Raw_ > 0 || Escaped_ || Hunting_)) Broken_ = true;
  if (!LeadIn_) LeadInRun_ = 0;
  LeadIn_ = true;
  Crc_ = 0xFFFF;
  Raw_ = 0;
  Length_ = 0;
  Escaped_ = false;
  Hunting_ = false;
}

void FrameScanner::Scan(const unsigned char* Bytes, size_t Size) {
  if (LeadIn_ && Size > 0) {
    const void* Flag = memchr(Bytes, kFrameFlag, Size);
    const size_t Before =
        Flag == nullptr ? Size
                        : static_cast<size_t>(
                              static_cast<const unsigned char*>(Flag) - Bytes);
    Counts_.LeadIn += Before;
    LeadInRun_ += Before;
    if (Flag == nullptr) return;
    LeadIn_ = false;
    LeadInRun_ = 0;
    if (Broken_) ++Counts_.Bad;
    Broken_ = false;
    Bytes += Before + 1;
    Size -= Before + 1;
  }
  // The state in locals: the bytes read could alias the members, which
  // would then go to memory at every step.
  uint16_t Crc = Crc_;
  size_t Raw = Raw_;
  size_t Length = Length_;
  bool Escaped = Escaped_;
  bool Hunting = Hunting_;
  uint64_t Good = Counts_.Good;
  uint64_t Bad = Counts_.Bad;
  auto EndFrame = [&] {
    if (Hunting) {
      ++Bad;
      Hunting = false;
    } else if (Escaped) {
      ++Bad;
    } else if (Raw > 0) {
      ++(Length >= 2 && Crc == kGoodResidue ? Good : Bad);
    }
    Crc = 0xFFFF;
    Raw = 0;
    Length = 0;
    Escaped = false;
  };
  const unsigned char* At = Bytes;
  const unsigned char* const End = Bytes + Size;
  while (At < End) {
    if (Hunting) {
      const void* Flag = memchr(At, kFrameFlag, static_cast<size_t>(End - At));
      if (Flag == nullptr) break;
      At = static_cast<const unsigned char*>(Flag) + 1;
      EndFrame();
      continue;
    }
    if (Escaped) {
      const unsigned char Byte = *At++;
      if (Byte == kFrameFlag) {
        EndFrame();
        continue;
      }
      // An escaped escape stands for itself XOR 0x20 too.
      Crc = CrcByte(Crc, static_cast<unsigned char>(Byte ^ 0x20U));
      ++Length;
      Escaped = false;
      if (++Raw > kLongestFrame) Hunting = true;
      continue;
    }
    // The run up to the next flag or escape, summed in one pass, sixteen
    // bytes at a time while none is among them, never past the longest
    // frame.
    const size_t Left = kLongestFrame + 1 - Raw;
    const unsigned char* const Limit =
        static_cast<size_t>(End - At) > Left ? At + Left : End;
    const unsigned char* Run = At;
    while (Limit - Run >= static_cast<ptrdiff_t>(kStride)) {
      uint64_t Words[2];
      memcpy(Words, Run, sizeof Words);
      const uint64_t First = SpecialBits(Words[0]);
      const uint64_t Second = SpecialBits(Words[1]);
      if ((First | Second) != 0) {
        const size_t Before =
            First != 0 ? FirstSpecial(First) : 8 + FirstSpecial(Second);
        Crc = CrcShort(Crc, Run, Before);
        Run += Before;
        break;
      }
      const auto& T = kTables;
      const unsigned Low = (Crc ^ Run[0]) & 0xFFU;
      const unsigned High = ((Crc >> 8) ^ Run[1]) & 0xFFU;
      Crc = static_cast<uint16_t>(
          T[15][Low] ^ T[14][High] ^ T[13][Run[2]] ^ T[12][Run[3]] ^
          T[11][Run[4]] ^ T[10][Run[5]] ^ T[9][Run[6]] ^ T[8][Run[7]] ^
          T[7][Run[8]] ^ T[6][Run[9]] ^ T[5][Run[10]] ^ T[4][Run[11]] ^
          T[3][Run[12]] ^ T[2][Run[13]] ^ T[1][Run[14]] ^ T[0][Run[15]]);
      Run += kStride;
    }
    while (Run < Limit && *Run != kFrameFlag && *Run != kFrameEscape) {
      Crc = CrcByte(Crc, *Run++);
    }
    const auto Taken = static_cast<size_t>(Run - At);
    Length += Taken;
    Raw += Taken;
    At = Run;
    if (Raw > kLongestFrame) {
      Hunting = true;
      continue;
    }
    if (At == End) break;
    if (*At++ == kFrameFlag) {
      EndFrame();
    } else {
      Escaped = true;
      if (++Raw > kLongestFrame) Hunting = true;
    }
  }
  Crc_ = Crc;
  Raw_ = Raw;
  Length_ = Length;
  Escaped_ = Escaped;
  Hunting_ = Hunting;
  Counts_.Good = Good;
  Counts_.Bad = Bad;
}
