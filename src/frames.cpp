// The frame scanner: runs between flags and escapes are summed eight bytes
// at a time, as the scan must cost little beside the read itself.
#include "frames.h"

#include <array>
#include <cstring>

namespace {

// The sum of the bytes of a whole frame, its own sum included, when
// nothing in it changed.
constexpr uint16_t kGoodResidue = 0xF0B8;
// The reflected polynomial of CRC-16/X.25.
constexpr uint16_t kPolynomial = 0x8408;

using CrcTable = std::array<std::array<uint16_t, 256>, 8>;

// Row K: the sum of a byte followed by K zero bytes, for eight bytes at a
// time.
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
  for (size_t Row = 1; Row < 8; ++Row) {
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

// Whether any of the eight bytes in Word is a flag or an escape.
bool HasSpecial(uint64_t Word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t Flags = Word ^ (kOnes * kFrameFlag);
  const uint64_t Escapes = Word ^ (kOnes * kFrameEscape);
  return (((Flags - kOnes) & ~Flags) | ((Escapes - kOnes) & ~Escapes)) & kHighs;
}

}  // namespace

void FrameScanner::AddByte(unsigned char Byte) {
  Crc_ = CrcByte(Crc_, Byte);
  ++Length_;
}

void FrameScanner::AddRun(const unsigned char* Bytes, size_t Size) {
  uint16_t Crc = Crc_;
  const unsigned char* At = Bytes;
  const unsigned char* const End = Bytes + Size;
  while (End - At >= 8) {
    const auto& T = kTables;
    const unsigned Low = (Crc ^ At[0]) & 0xFFU;
    const unsigned High = ((Crc >> 8) ^ At[1]) & 0xFFU;
    Crc = static_cast<uint16_t>(T[7][Low] ^ T[6][High] ^ T[5][At[2]] ^
                                T[4][At[3]] ^ T[3][At[4]] ^ T[2][At[5]] ^
                                T[1][At[6]] ^ T[0][At[7]]);
    At += 8;
  }
  for (; At < End; ++At) Crc = CrcByte(Crc, *At);
  Crc_ = Crc;
  Length_ += Size;
}

void FrameScanner::EndFrame() {
  if (Hunting_) {
    Hunting_ = false;
  } else if (Escaped_) {
    ++Counts_.Bad;
  } else if (Raw_ > 0) {
    if (Length_ >= 2 && Crc_ == kGoodResidue) {
      ++Counts_.Good;
    } else {
      ++Counts_.Bad;
    }
  }
  Crc_ = 0xFFFF;
  Raw_ = 0;
  Length_ = 0;
  Escaped_ = false;
}

void FrameScanner::Scan(const unsigned char* Bytes, size_t Size) {
  const unsigned char* At = Bytes;
  const unsigned char* const End = Bytes + Size;
  while (At < End) {
    if (Hunting_) {
      const void* Flag = memchr(At, kFrameFlag, static_cast<size_t>(End - At));
      if (Flag == nullptr) return;
      At = static_cast<const unsigned char*>(Flag) + 1;
      EndFrame();
      continue;
    }
    // The run up to the next flag or escape, eight bytes at a time while
    // none is among them, but never past the longest frame.
    const size_t Left = kLongestFrame + 1 - Raw_;
    const unsigned char* const Limit =
        static_cast<size_t>(End - At) > Left ? At + Left : End;
    const unsigned char* Run = At;
    while (Limit - Run >= 8) {
      uint64_t Word = 0;
      memcpy(&Word, Run, sizeof Word);
      if (HasSpecial(Word)) break;
      Run += 8;
    }
    while (Run < Limit && *Run != kFrameFlag && *Run != kFrameEscape) ++Run;
    if (Run > At && Escaped_) {
      AddByte(static_cast<unsigned char>(*At ^ 0x20U));
      Escaped_ = false;
      ++Raw_;
      ++At;
    }
    AddRun(At, static_cast<size_t>(Run - At));
    Raw_ += static_cast<size_t>(Run - At);
    At = Run;
    if (Raw_ > kLongestFrame) {
      ++Counts_.Bad;
      Hunting_ = true;
      continue;
    }
    if (At == End || At == Limit) continue;
    ++At;
    if (At[-1] == kFrameFlag) {
      EndFrame();
    } else if (Escaped_) {
      // An escaped escape stands for itself XOR 0x20.
      AddByte(static_cast<unsigned char>(kFrameEscape ^ 0x20U));
      Escaped_ = false;
      ++Raw_;
    } else {
      Escaped_ = true;
      ++Raw_;
    }
    if (Raw_ > kLongestFrame) {
      ++Counts_.Bad;
      Hunting_ = true;
    }
  }
}
