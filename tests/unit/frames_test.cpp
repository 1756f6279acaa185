#include "frames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "hdlc.h"
#include "in_child.h"

namespace {

hdlc::Counts Scanned(const Bytes& stream, size_t chunk) {
  FrameScanner scanner;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    scanner.Scan(stream.data() + at, n);
  }
  return {scanner.Counts().Good, scanner.Counts().Bad};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(FrameScanner, TableOfStreams) {
  const Bytes good = hdlc::Frame({0x01, 0x02, 0x03});
  Bytes wrong_sum = good;
  wrong_sum[1] ^= 0x04;
  // A payload whose bytes and whose check need escapes.
  const Bytes escaped = hdlc::Frame({0x7E, 0x7D, 0x5E, 0x5D, 0x7E});
  Bytes long_run(kLongestFrame, 0x41);
  const struct {
    const char* name;
    Bytes stream;
    uint64_t good, bad;
  } rows[] = {
      {"one frame", good, 1, 0},
      {"with an opening flag", hdlc::Frame({9, 8, 7}, true), 1, 0},
      {"flags side by side are nothing", {0x7E, 0x7E, 0x7E}, 0, 0},
      {"escapes in payload and check", escaped, 1, 0},
      {"the check of nothing alone", hdlc::Frame({}), 1, 0},
      {"a wrong check", wrong_sum, 0, 1},
      {"shorter than the check", {0x41, 0x7E}, 0, 1},
      {"an escape right before the flag", {0x41, 0x42, 0x43, 0x7D, 0x7E}, 0, 1},
      {"a lone escape before the flag", {0x7D, 0x7E}, 0, 1},
      {"a frame not finished", Bytes(good.begin(), good.end() - 1), 0, 0},
      {"a bad frame between good ones", Join({good, wrong_sum, escaped}), 2, 1},
      {"the longest frame is still judged", Join({long_run, {0x7E}, good}), 1,
       1},
      {"past the longest: one failure, then the next flag resyncs",
       Join({long_run, {0x41, 0x41, 0x7E}, good}), 1, 1},
      {"past the longest through an escape",
       Join({long_run, {0x7D, 0x41, 0x7E}, good}), 1, 1},
      {"no flag at all", Bytes(200000, 0x41), 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The plain reading agrees on every row.
    EXPECT_EQ(hdlc::Count(row.stream), (hdlc::Counts{row.good, row.bad}));
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{100000}}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(Scanned(row.stream, chunk), (hdlc::Counts{row.good, row.bad}));
    }
  }
}

// Frames with faults of every kind, read in chunks of many sizes: the
// counts are those of the plain reading whatever the cuts.
TEST(FrameScanner, CountsDoNotDependOnHowTheStreamIsCut) {
  Bytes stream = hdlc::Stream(150000, 3000);
  for (size_t at = 997; at < stream.size(); at += 7919) stream[at] ^= 0x10;
  stream.insert(stream.begin() + 40000, {0x7D, 0x7E, 0x33, 0x7D});
  stream.insert(stream.begin() + 90000, 70000, 0x5A);
  const hdlc::Counts expected = hdlc::Count(stream);
  ASSERT_GT(expected.good, 50u);
  ASSERT_GT(expected.bad, 10u);
  for (size_t chunk = 1; chunk <= 17; ++chunk) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Scanned(stream, chunk), expected);
  }
  EXPECT_EQ(Scanned(stream, 4096), expected);
  EXPECT_EQ(Scanned(stream, stream.size()), expected);
}

// The pieces the log closes, as told to the run's events.
class ClosedPieces final : public RunEvents {
 public:
  void PieceClosed(const ClosedPiece& Piece) override {
    pieces.push_back(Piece);
  }
  void PieceRemoved(const char* /*Name*/, const char* /*Reason*/) override {}
  void HandOverEnded(const char* /*Name*/, const char* /*Result*/) override {}
  void HandOverRepeated(const char* /*Name*/) override {}
  void HandOverStateSetAside(const char* /*Name*/,
                             const char* /*Aside*/) override {}
  void PortLost() override {}
  void PortWaiting(const char* /*Reason*/, const char* /*Device*/) override {}
  void PortBack(long long /*WaitedMs*/, const PortIdentity& /*Was*/,
                const PortIdentity& /*Now*/) override {}
  void Progress() override {}
  void FramesCounted(const FrameCounts& /*Counts*/) override {}
  std::vector<ClosedPiece> pieces;
};

// One capture of a stream into its own folder, read size by read size.
struct FramedCapture {
  std::vector<Bytes> pieces;  // the closed ones, in order
  Bytes active;
  std::vector<ClosedPiece> told;
  FrameCounts totals;
};

FramedCapture CaptureFramed(const std::string& dir, const Bytes& stream,
                            size_t split, size_t read_size) {
  EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string active = dir + "/dm_log.bin";
  EXPECT_TRUE(CopyBounded(gLogOutputFile, active.c_str()));
  SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
  gLimitedLogFileSize = split;
  gLogFileNumber = 0;
  gLogRecordLength = 0;
  gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
  EXPECT_NE(gLogOutputFileHandle, nullptr);
  FrameScanner scanner;
  ClosedPieces events;
  LogCountsFrames(&scanner);
  LogReportsTo(&events);
  (void)CaptureStdout([&] {
    for (size_t at = 0; at < stream.size(); at += read_size) {
      const size_t n = std::min(read_size, stream.size() - at);
      EXPECT_EQ(RecordChunk(stream.data() + at, n, RotationStyle::kCaptureLoop),
                RecordResult::kRecorded);
    }
    EXPECT_TRUE(CloseLogOutputFile());
  });
  FramedCapture out;
  out.totals = scanner.Counts();
  LogCountsFrames(nullptr);
  LogReportsTo(nullptr);
  for (int n = 0; n < gLogFileNumber; ++n) {
    char name[64];
    snprintf(name, sizeof(name), "/dm_log_%02d.bin", n);
    out.pieces.push_back(ReadFileBytes(dir + name));
  }
  out.active = ReadFileBytes(active);
  out.told = events.pieces;
  return out;
}

Bytes Joined(const FramedCapture& capture) {
  Bytes all;
  for (const Bytes& piece : capture.pieces)
    all.insert(all.end(), piece.begin(), piece.end());
  all.insert(all.end(), capture.active.begin(), capture.active.end());
  return all;
}

class FrameCut : public ::testing::Test {
 protected:
  TempDir tmp_;
};

// Each piece closes right after the last flag within the split size, so it
// decodes alone; how the port's reads fell changes nothing.
TEST_IN_CHILD_F(FrameCut, EveryPieceEndsAtAFrameWhateverTheReadSizes) {
  const size_t split = 16384;
  const Bytes stream = hdlc::Stream(300000, 2000);
  std::vector<size_t> first_sizes;
  for (size_t read_size :
       {size_t{1}, size_t{97}, size_t{4096}, size_t{32768}}) {
    SCOPED_TRACE(read_size);
    const FramedCapture got = CaptureFramed(
        tmp_.File("r" + std::to_string(read_size)), stream, split, read_size);
    ASSERT_EQ(DescribeDifference(stream, Joined(got)), "");
    ASSERT_GE(got.pieces.size(), 15u);
    ASSERT_EQ(got.told.size(), got.pieces.size());
    std::vector<size_t> sizes;
    FrameCounts told_sum;
    for (size_t k = 0; k < got.pieces.size(); ++k) {
      const Bytes& piece = got.pieces[k];
      sizes.push_back(piece.size());
      EXPECT_LE(piece.size(), split);
      EXPECT_GT(piece.size(), split - 2100);
      ASSERT_FALSE(piece.empty());
      EXPECT_EQ(piece.back(), 0x7E);
      // Alone, the piece holds whole frames only, as many as were told.
      const hdlc::Counts alone = hdlc::Count(piece);
      EXPECT_EQ(alone.bad, 0u);
      EXPECT_TRUE(got.told[k].Framed);
      EXPECT_EQ(got.told[k].Frames.Good, alone.good);
      EXPECT_EQ(got.told[k].Frames.Bad, 0u);
      told_sum.Good += got.told[k].Frames.Good;
    }
    EXPECT_EQ(hdlc::Count(got.active).bad, 0u);
    EXPECT_EQ(told_sum.Good + hdlc::Count(got.active).good, got.totals.Good);
    EXPECT_EQ(got.totals.Good, hdlc::Count(stream).good);
    if (first_sizes.empty()) first_sizes = sizes;
    EXPECT_EQ(sizes, first_sizes);
  }
}

// Without a flag in the room the split stays where it is without frames:
// before the chunk that would pass the split size.
TEST_IN_CHILD_F(FrameCut, WithoutAFlagInReachTheSplitIsAsWithoutFrames) {
  Bytes no_flags = Pattern(20000, 5);
  for (unsigned char& b : no_flags)
    if (b == 0x7E) b = 0x7F;
  const FramedCapture got =
      CaptureFramed(tmp_.File("plain"), no_flags, 4096, 1000);
  EXPECT_EQ(DescribeDifference(no_flags, Joined(got)), "");
  ASSERT_EQ(got.pieces.size(), 4u);
  for (const Bytes& piece : got.pieces) EXPECT_EQ(piece.size(), 4000u);
  EXPECT_EQ(got.totals.Good, 0u);
  EXPECT_EQ(got.totals.Bad, 0u);

  // Frames larger than the split size: cut where a flag allows, and by
  // size where none does; every byte once, every frame counted.
  const Bytes large = hdlc::Stream(60000, 9000, 3);
  const FramedCapture big = CaptureFramed(tmp_.File("large"), large, 4096, 512);
  EXPECT_EQ(DescribeDifference(large, Joined(big)), "");
  EXPECT_EQ(big.totals.Good, hdlc::Count(large).good);
  EXPECT_EQ(big.totals.Bad, 0u);
  for (const Bytes& piece : big.pieces) EXPECT_LE(piece.size(), 4096u);
}

}  // namespace
