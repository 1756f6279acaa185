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
#include "wraps.h"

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

// A good frame (its closing flag included) of exactly `raw` bytes before
// its flag as they come on the line: 0x41s, `escapes` escape pairs, then
// the check; with `last_escaped` the check's last byte needs an escape, so
// the frame's last byte is an escaped one. Two bytes before the check are
// chosen to make the check so.
Bytes FrameOfRawLength(size_t raw, size_t escapes = 0,
                       bool last_escaped = false) {
  const size_t plain = raw - 2 - 2 * escapes - (last_escaped ? 1 : 0);
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      if (a == 0x7E || a == 0x7D || b == 0x7E || b == 0x7D) continue;
      Bytes payload(plain - 2, 0x41);
      payload.insert(payload.end(), escapes, 0x7E);
      payload.push_back(static_cast<unsigned char>(a));
      payload.push_back(static_cast<unsigned char>(b));
      Bytes frame = hdlc::Frame(payload);
      if (frame.size() == raw + 1 && (frame[raw - 2] == 0x7D) == last_escaped) {
        return frame;
      }
    }
  }
  ADD_FAILURE() << "no frame of " << raw << " raw bytes";
  return {};
}

TEST(FrameScanner, TableOfStreams) {
  const Bytes good = hdlc::Frame({0x01, 0x02, 0x03});
  // A good frame with an escape pushed in before its flag: its check still
  // holds, but the frame ends inside an escape.
  Bytes escape_then_flag = good;
  escape_then_flag.insert(escape_then_flag.end() - 1, 0x7D);
  // Fewer bytes than the longest frame once unescaped, more as they came:
  // escapes count toward the limit.
  Bytes escapes_past(60000, 0x41);
  escapes_past.insert(escapes_past.end(), 3000, 0x7E);
  escapes_past = hdlc::Frame(escapes_past);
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
      {"a good check, but an escape before the flag", escape_then_flag, 0, 1},
      {"a frame not finished", Bytes(good.begin(), good.end() - 1), 0, 0},
      {"a bad frame between good ones", Join({good, wrong_sum, escaped}), 2, 1},
      {"the longest frame is still judged", Join({long_run, {0x7E}, good}), 1,
       1},
      {"past the longest: one failure, then the next flag resyncs",
       Join({long_run, {0x41, 0x41, 0x7E}, good}), 1, 1},
      {"past the longest through an escape",
       Join({long_run, {0x7D, 0x41, 0x7E}, good}), 1, 1},
      {"no flag at all", Bytes(200000, 0x41), 0, 1},
      {"a good frame of exactly the longest length",
       Join({FrameOfRawLength(kLongestFrame), good}), 2, 0},
      {"a good frame one byte longer",
       Join({FrameOfRawLength(kLongestFrame + 1), good}), 1, 1},
      {"the longest frame, its last byte an escaped one",
       Join({FrameOfRawLength(kLongestFrame, 0, true), good}), 2, 0},
      {"one byte longer, its last byte an escaped one",
       Join({FrameOfRawLength(kLongestFrame + 1, 0, true), good}), 1, 1},
      {"the longest frame ending in escapes",
       Join({FrameOfRawLength(kLongestFrame, 40), good}), 2, 0},
      {"escapes count toward the longest frame", Join({escapes_past, good}), 1,
       1},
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

// The stream cut into reads of read_size bytes.
std::vector<Bytes> Reads(const Bytes& stream, size_t read_size) {
  std::vector<Bytes> reads;
  for (size_t at = 0; at < stream.size(); at += read_size) {
    const size_t n = std::min(read_size, stream.size() - at);
    reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return reads;
}

FramedCapture CaptureFramed(const std::string& dir,
                            const std::vector<Bytes>& reads, size_t split) {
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
    for (const Bytes& read : reads) {
      EXPECT_EQ(
          RecordChunk(read.data(), read.size(), RotationStyle::kCaptureLoop),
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

FramedCapture CaptureFramed(const std::string& dir, const Bytes& stream,
                            size_t split, size_t read_size) {
  return CaptureFramed(dir, Reads(stream, read_size), split);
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

// A frame not finished when a read passes the split size, with no flag in
// the room left: it goes whole into the next piece when it may still be a
// good frame (up to the longest frame's length), and stays where it is when
// it can only fail. The carried bytes are on the disk in the new file
// before the piece lets go of them.
TEST_IN_CHILD_F(FrameCut, AFrameNotFinishedIsCarriedUpToTheLongestLength) {
  const Bytes head = hdlc::Stream(3000, 200, 5);
  const Bytes next = hdlc::Frame({1, 2, 3});
  const struct {
    const char* what;
    size_t tail;
    bool carried;
  } rows[] = {
      {"a short tail", 100, true},
      {"a tail of the longest frame's length", kLongestFrame, true},
      {"a tail one byte longer", kLongestFrame + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The tail: the start of a good frame of exactly its length, whose flag
    // comes in the read that passes the split size.
    const Bytes whole = FrameOfRawLength(row.tail);
    const Bytes tail(whole.begin(), whole.end() - 1);
    Bytes last = {0x7E};
    last.insert(last.end(), next.begin(), next.end());
    const std::string dir = tmp_.File(std::to_string(row.tail));
    const std::string syncs = tmp_.File("syncs" + std::to_string(row.tail));
    gSyncRecord = syncs.c_str();
    // The split size is reached exactly by the tail: only the last read
    // passes it.
    const FramedCapture got =
        CaptureFramed(dir, {head, tail, last}, head.size() + tail.size());
    gSyncRecord = nullptr;
    ASSERT_EQ(DescribeDifference(Join({head, tail, last}), Joined(got)), "");
    ASSERT_EQ(got.pieces.size(), 1u);
    const Bytes& piece = got.pieces[0];
    if (row.carried) {
      EXPECT_EQ(piece.size(), head.size());
      EXPECT_EQ(hdlc::Count(got.active), (hdlc::Counts{2, 0}));
    } else {
      EXPECT_EQ(piece.size(), head.size() + tail.size());
      EXPECT_EQ(got.active, last);
    }
    EXPECT_EQ(hdlc::Count(piece).good, hdlc::Count(head).good);
    ASSERT_EQ(got.told.size(), 1u);
    EXPECT_EQ(got.told[0].Frames.Good, hdlc::Count(head).good);
    EXPECT_EQ(got.totals.Good, hdlc::Count(head).good + (row.carried ? 2 : 1));
    if (!row.carried) continue;
    // The new file holds the carried frame on the disk before the piece is
    // cut back to its last flag.
    const Bytes record = ReadFileBytes(syncs);
    const std::string text(record.begin(), record.end());
    const std::string active_synced =
        dir + "/dm_log.bin\t" + std::to_string(row.tail) + "\n";
    const std::string piece_cut =
        dir + "/dm_log_00.bin\t" + std::to_string(head.size()) + "\n";
    const size_t carried_at = text.find(active_synced);
    const size_t cut_at = text.find(piece_cut);
    EXPECT_NE(carried_at, std::string::npos) << text;
    EXPECT_NE(cut_at, std::string::npos) << text;
    EXPECT_LT(carried_at, cut_at) << text;
  }
}

}  // namespace
