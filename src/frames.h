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
  // Bytes of the lead-in: before the first flag of the capture, and after
  // the port's return up to the next flag. They are no frame.
  uint64_t LeadIn = 0;
};

// Counts the HDLC-like frames of a byte stream fed in chunks of any size:
// a frame ends at a flag; after its escapes are undone, its last two bytes
// are the CRC-16/X.25 of the bytes before them, low byte first. A frame
// fails its check on a wrong sum, when it is shorter than the sum, when an
// escape comes right before its flag, or when it runs past kLongestFrame
// bytes (counted at the flag that ends it, so that it counts where that
// flag is). Empty frames (flags side by side) count for nothing; the bytes
// after the last flag are a frame not finished yet. The lead-in is no frame:
// a capture starts anywhere in the stream.
class FrameScanner {
 public:
  void Scan(const unsigned char* Bytes, size_t Size);
  // The port came back: what follows up to the next flag is lead-in. A
  // frame the loss cut short fails at that flag.
  void PortReturned();
  const FrameCounts& Counts() const { return Counts_; }
  // The lead-in bytes since the last flag: 0 once a flag has ended it.
  uint64_t LeadInSinceFlag() const { return LeadIn_ ? LeadInRun_ : 0; }

 private:
  FrameCounts Counts_;
  uint16_t Crc_ = 0xFFFF;
  // Bytes of the frame so far: as they came, and with escapes undone.
  size_t Raw_ = 0;
  size_t Length_ = 0;
  bool Escaped_ = false;
  // Past kLongestFrame: it fails at the next flag, nothing else counts.
  bool Hunting_ = false;
  // Before the first flag of the capture or after the port's return; with
  // Broken_, the frame the loss cut short fails at the flag that ends it.
  bool LeadIn_ = true;
  bool Broken_ = false;
  uint64_t LeadInRun_ = 0;
};
