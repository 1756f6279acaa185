// Feeds arbitrary streams to the frame scanner, cut into chunks of sizes
// the input chooses, and holds its counts against the plain reading of the
// same stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frames.h"
#include "hdlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  // The first byte: whether the rest is repeated past the longest frame;
  // the second: the chunk sizes.
  const bool Long = (Data[0] & 1U) != 0;
  const unsigned Cut = Data[1];
  hdlc::Bytes Stream(Data + 2, Data + Size);
  if (Long && !Stream.empty()) {
    while (Stream.size() <= kLongestFrame + 16) {
      Stream.insert(Stream.end(), Data + 2, Data + Size);
    }
  }
  FrameScanner Scanner;
  size_t At = 0;
  for (unsigned Turn = 0; At < Stream.size(); ++Turn) {
    size_t Chunk = 1 + ((Cut * (Turn + 7)) % 61);
    if ((Turn & 3U) == 3) Chunk *= 997;
    if (Chunk > Stream.size() - At) Chunk = Stream.size() - At;
    Scanner.Scan(Stream.data() + At, Chunk);
    At += Chunk;
  }
  const hdlc::Counts Expected = hdlc::Count(Stream);
  if (Scanner.Counts().Good != Expected.good ||
      Scanner.Counts().Bad != Expected.bad ||
      Scanner.Counts().LeadIn != Expected.lead_in) {
    abort();
  }
  return 0;
}
