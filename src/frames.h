// The modem's frames in the stream: counted as they pass, checked by their
// frame check sequence.
#pragma once

#include <cstddef>
#include <cstdint>

// The byte that ends a frame (and may begin one), and the byte that makes
// the next one stand for itself XOR 0x20.
constexpr unsigned char kFrameFlag = 0x7E;
constexpr unsigned char kFrameEscape = 0x7D;
// A frame this long without a flag has lost its end: it fails, and the
// bytes up to the next flag are no frame at all.
constexpr size_t kLongestFrame = 65536;

struct FrameCounts {
  uint64_t Good = 0;
  uint64_t Bad = 0;
};

// Counts the HDLC-like frames of a byte stream fed in chunks of any size:
// a frame ends at a flag; after its escapes are undone, its last two bytes
// are the CRC-16/X.25 of the bytes before them, low byte first. A frame
// fails its check on a wrong sum, when it is shorter than the sum, when an
// escape comes right before its flag, or when it runs past kLongestFrame
// bytes. Empty frames (flags side by side) count for nothing; the bytes
// after the last flag are a frame not finished yet.
class FrameScanner {
 public:
  void Scan(const unsigned char* Bytes, size_t Size);
  const FrameCounts& Counts() const { return Counts_; }

 private:
  FrameCounts Counts_;
  uint16_t Crc_ = 0xFFFF;
  // Bytes of the frame so far: as they came, and with escapes undone.
  size_t Raw_ = 0;
  size_t Length_ = 0;
  bool Escaped_ = false;
  // Past kLongestFrame: nothing counts until the next flag.
  bool Hunting_ = false;
};
