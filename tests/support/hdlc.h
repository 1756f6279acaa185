// HDLC-like frames for the tests, written the plain way and on their own:
// the frames of a stream and their checks, to hold the program's scanner
// against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hdlc {

using Bytes = std::vector<unsigned char>;

inline uint16_t Fcs(const unsigned char* Data, size_t Size) {
  uint16_t Crc = 0xFFFF;
  for (size_t At = 0; At < Size; ++At) {
    Crc ^= Data[At];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = static_cast<uint16_t>((Crc & 1) != 0 ? (Crc >> 1) ^ 0x8408
                                                 : Crc >> 1);
    }
  }
  return static_cast<uint16_t>(~Crc);
}

// Payload, its check low byte first, escaped, then the closing flag.
inline Bytes Frame(const Bytes& Payload, bool OpeningFlag = false) {
  Bytes Whole = Payload;
  const uint16_t Sum = Fcs(Payload.data(), Payload.size());
  Whole.push_back(static_cast<unsigned char>(Sum & 0xFF));
  Whole.push_back(static_cast<unsigned char>(Sum >> 8));
  Bytes Out;
  if (OpeningFlag) Out.push_back(0x7E);
  for (unsigned char B : Whole) {
    if (B == 0x7E || B == 0x7D) {
      Out.push_back(0x7D);
      Out.push_back(static_cast<unsigned char>(B ^ 0x20));
    } else {
      Out.push_back(B);
    }
  }
  Out.push_back(0x7E);
  return Out;
}

struct Counts {
  uint64_t good = 0;
  uint64_t bad = 0;
  uint64_t lead_in = 0;
  bool operator==(const Counts& Other) const {
    return good == Other.good && bad == Other.bad && lead_in == Other.lead_in;
  }
};

// The frames of Stream one byte at a time: a frame ends at a flag and
// passes when, unescaped, its last two bytes are the check of the others;
// it fails when shorter than that, when an escape comes right before its
// flag, or past 65536 bytes without a flag (counted at the flag that ends
// the run). Flags side by side and bytes after the last flag are no
// frames; the bytes before the first flag are the lead-in. A piece cut at
// a frame's end begins with a frame: AtFrameStart.
inline Counts Count(const Bytes& Stream, bool AtFrameStart = false) {
  Counts Result;
  Bytes Frame;
  size_t Raw = 0;
  bool Escaped = false;
  bool Hunting = false;
  bool LeadIn = !AtFrameStart;
  for (unsigned char B : Stream) {
    if (LeadIn) {
      if (B == 0x7E) {
        LeadIn = false;
      } else {
        ++Result.lead_in;
      }
      continue;
    }
    if (B == 0x7E) {
      if (Hunting) {
        ++Result.bad;
        Hunting = false;
      } else if (Escaped) {
        ++Result.bad;
      } else if (Raw > 0) {
        const size_t N = Frame.size();
        const bool Good = N >= 2 && Fcs(Frame.data(), N - 2) ==
                                        static_cast<uint16_t>(
                                            Frame[N - 2] | Frame[N - 1] << 8);
        ++(Good ? Result.good : Result.bad);
      }
      Frame.clear();
      Raw = 0;
      Escaped = false;
      continue;
    }
    if (Hunting) continue;
    if (++Raw > 65536) {
      Hunting = true;
      continue;
    }
    if (Escaped) {
      Frame.push_back(static_cast<unsigned char>(B ^ 0x20));
      Escaped = false;
    } else if (B == 0x7D) {
      Escaped = true;
    } else {
      Frame.push_back(B);
    }
  }
  return Result;
}

// Frames of payloads 1 to MaxPayload bytes long, flags and escapes among
// their bytes, some with an opening flag, until the stream holds at least
// Size bytes.
inline Bytes Stream(size_t Size, size_t MaxPayload, unsigned Seed = 1) {
  uint32_t State = Seed * 2654435761U + 1;
  auto Next = [&State] {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  };
  Bytes Out;
  for (unsigned K = 0; Out.size() < Size; ++K) {
    Bytes Payload(1 + Next() % MaxPayload);
    for (unsigned char& B : Payload) B = static_cast<unsigned char>(Next());
    if (K % 3 == 1) Payload[Payload.size() / 2] = 0x7E;
    if (K % 4 == 2) Payload[0] = 0x7D;
    const Bytes One = Frame(Payload, K % 5 == 0);
    Out.insert(Out.end(), One.begin(), One.end());
  }
  return Out;
}

}  // namespace hdlc
