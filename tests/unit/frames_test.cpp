#include "frames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "diagtap.h"
#include "folder/logfile.h"
#include "harness.h"
#include "hdlc.h"
#include "in_child.h"
#include "journal.h"
#include "json_value.h"
#include "piece_events.h"
#include "runevents.h"
#include "wraps.h"

namespace {

hdlc::Counts Scanned(const Bytes& stream, size_t chunk) {
  FrameScanner scanner;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    scanner.Scan(stream.data() + at, n);
  }
  return {scanner.Counts().Good, scanner.Counts().Bad, scanner.Counts().LeadIn};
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
  const Bytes flag = {0x7E};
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
    uint64_t good, bad, lead_in;
  } rows[] = {
      {"one frame", Join({flag, good}), 1, 0, 0},
      {"with an opening flag", hdlc::Frame({9, 8, 7}, true), 1, 0, 0},
      {"flags side by side are nothing", {0x7E, 0x7E, 0x7E}, 0, 0, 0},
      {"escapes in payload and check", Join({flag, escaped}), 1, 0, 0},
      {"the check of nothing alone", Join({flag, hdlc::Frame({})}), 1, 0, 0},
      {"a wrong check", Join({flag, wrong_sum}), 0, 1, 0},
      {"shorter than the check", {0x7E, 0x41, 0x7E}, 0, 1, 0},
      {"an escape right before the flag",
       {0x7E, 0x41, 0x42, 0x43, 0x7D, 0x7E},
       0,
       1,
       0},
      {"a lone escape before the flag", {0x7E, 0x7D, 0x7E}, 0, 1, 0},
      {"a frame not finished", Bytes(good.begin(), good.end() - 1), 0, 0,
       good.size() - 1},
      {"a bad frame between good ones", Join({flag, good, wrong_sum, escaped}),
       2, 1, 0},
      {"the longest frame is still judged", Join({flag, long_run, flag, good}),
       1, 1, 0},
      {"past the longest: one failure at the flag that ends it",
       Join({flag, long_run, {0x41, 0x41, 0x7E}, good}), 1, 1, 0},
      {"past the longest through an escape",
       Join({flag, long_run, {0x7D, 0x41, 0x7E}, good}), 1, 1, 0},
      {"past the longest and never ended", Join({flag, Bytes(200000, 0x41)}), 0,
       0, 0},
      // The capture began inside a frame: the bytes before the first flag
      // are no frame, whatever they hold.
      {"the lead-in before the first flag", Join({wrong_sum, good}), 1, 0,
       wrong_sum.size() - 1},
      {"a lead-in with escapes and no end", {0x41, 0x7D, 0x7D, 0x42}, 0, 0, 4},
      {"no flag at all", Bytes(200000, 0x41), 0, 0, 200000},
      {"a good check, but an escape before the flag",
       Join({flag, escape_then_flag}), 0, 1, 0},
      {"a good frame of exactly the longest length",
       Join({flag, FrameOfRawLength(kLongestFrame), good}), 2, 0, 0},
      {"a good frame one byte longer",
       Join({flag, FrameOfRawLength(kLongestFrame + 1), good}), 1, 1, 0},
      {"the longest frame, its last byte an escaped one",
       Join({flag, FrameOfRawLength(kLongestFrame, 0, true), good}), 2, 0, 0},
      {"one byte longer, its last byte an escaped one",
       Join({flag, FrameOfRawLength(kLongestFrame + 1, 0, true), good}), 1, 1,
       0},
      {"the longest frame ending in escapes",
       Join({flag, FrameOfRawLength(kLongestFrame, 40), good}), 2, 0, 0},
      {"escapes count toward the longest frame",
       Join({flag, escapes_past, good}), 1, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const hdlc::Counts expected = {row.good, row.bad, row.lead_in};
    // The plain reading agrees on every row.
    EXPECT_EQ(hdlc::Count(row.stream), expected);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{100000}}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(Scanned(row.stream, chunk), expected);
    }
  }
}

// After the port's return the stream starts anywhere: its first bytes are
// lead-in, and only a frame the loss cut short fails.
TEST(FrameScanner, AfterThePortsReturnTheBytesUpToAFlagAreLeadIn) {
  const Bytes good = hdlc::Frame({0x11, 0x22, 0x33}, true);
  const Bytes half(good.begin(), good.begin() + 3);
  const Bytes noise = {0x55, 0x7D, 0x66};
  const struct {
    const char* name;
    Bytes before, after;
    uint64_t good, bad, lead_in;
  } rows[] = {
      {"lost between frames", good, Join({noise, good}), 2, 0, 3},
      {"lost inside a frame", Join({good, half}), Join({noise, good}), 2, 1, 3},
      {"lost inside an escape", Join({good, {0x41, 0x7D}}), Join({good}), 2, 1,
       0},
      {"lost in the lead-in", {0x41, 0x42}, Join({noise, good}), 1, 0, 5},
      {"lost past the longest frame",
       Join({good, Bytes(kLongestFrame + 10, 0x41)}), Join({noise, good}), 2, 1,
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{100000}}) {
      SCOPED_TRACE(chunk);
      FrameScanner scanner;
      for (const Bytes* part : {&row.before, &row.after}) {
        for (size_t at = 0; at < part->size(); at += chunk) {
          scanner.Scan(part->data() + at, std::min(chunk, part->size() - at));
        }
        if (part == &row.before) scanner.PortReturned();
      }
      EXPECT_EQ(scanner.Counts().Good, row.good);
      EXPECT_EQ(scanner.Counts().Bad, row.bad);
      EXPECT_EQ(scanner.Counts().LeadIn, row.lead_in);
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
class ClosedPieces final : public PieceEvents {
 public:
  void PieceClosed(const ClosedPiece& Piece) override {
    pieces.push_back(Piece);
    if (also != nullptr) also->PieceClosed(Piece);
  }
  std::vector<ClosedPiece> pieces;
  // Told of the pieces too, and of the progress after each chunk.
  RunEvents* also = nullptr;
};

// One capture of a stream into its own folder, read size by read size,
// until the stream ends or a chunk is not recorded (as the capture ends).
struct FramedCapture {
  std::vector<Bytes> pieces;  // the closed ones, in order
  Bytes active;
  std::vector<ClosedPiece> told;
  FrameCounts totals;
  FrameCounts active_told;
  size_t fed = 0;  // bytes offered before the capture ended
  bool recorded_all = true;
  bool data_lost = false;
};

// Before is called with each chunk's place in the stream before it is
// recorded, and may ready a fault for it.
FramedCapture CaptureFramed(
    const std::string& dir, const Bytes& stream, size_t split,
    const std::function<size_t(size_t)>& read_size,
    const std::function<void(size_t)>& before = [](size_t) {},
    RunEvents* also = nullptr) {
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
  events.also = also;
  gTotalReceiveBytes = 0;
  LogCountsFrames(&scanner);
  LogReportsTo(&events);
  FramedCapture out;
  (void)CaptureStdout([&] {
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min(read_size(at), stream.size() - at);
      before(at);
      out.fed = at + n;
      gTotalReceiveBytes += n;
      if (RecordChunk(stream.data() + at, n, RotationStyle::kCaptureLoop) !=
          RecordResult::kRecorded) {
        out.recorded_all = false;
        break;
      }
      at += n;
      if (also != nullptr) also->Progress();
    }
    gFailFileCallAt = 0;
    // A failed reopen leaves no stream, and then nothing to close.
    (void)CloseLogOutputFile();
  });
  out.totals = scanner.Counts();
  out.active_told = ActiveFrames();
  out.data_lost = LogDataLost();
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

std::function<size_t(size_t)> Reads(size_t size) {
  return [size](size_t) { return size; };
}

// The reads as they are given, one after another.
FramedCapture CaptureFramed(const std::string& dir,
                            const std::vector<Bytes>& reads, size_t split) {
  Bytes stream;
  std::vector<size_t> ends;
  for (const Bytes& read : reads) {
    stream.insert(stream.end(), read.begin(), read.end());
    ends.push_back(stream.size());
  }
  return CaptureFramed(dir, stream, split, [ends](size_t at) {
    for (const size_t end : ends) {
      if (end > at) return end - at;
    }
    return size_t{1};
  });
}

Bytes Joined(const FramedCapture& capture) {
  Bytes all;
  for (const Bytes& piece : capture.pieces)
    all.insert(all.end(), piece.begin(), piece.end());
  all.insert(all.end(), capture.active.begin(), capture.active.end());
  return all;
}

bool HasFlag(const Bytes& bytes, size_t from, size_t to) {
  return std::find(bytes.begin() + static_cast<ptrdiff_t>(from),
                   bytes.begin() + static_cast<ptrdiff_t>(to),
                   0x7E) != bytes.begin() + static_cast<ptrdiff_t>(to);
}

// The frames of a file that begins with Told.LeadIn bytes of lead-in and
// then at a frame's start, as a tool that reads each piece alone finds
// them.
hdlc::Counts Alone(const Bytes& file, const FrameCounts& told) {
  if (told.LeadIn > file.size()) return {0, 0, told.LeadIn};
  const Bytes rest(file.begin() + static_cast<ptrdiff_t>(told.LeadIn),
                   file.end());
  hdlc::Counts counts = hdlc::Count(rest, true);
  counts.lead_in = told.LeadIn;
  return counts;
}

// What holds for every capture with frames that recorded its whole
// stream: every byte once, in order; no piece empty; each piece within the
// split size unless one frame alone is longer or no flag came for longer
// than the longest frame; each ends with a flag unless cut by size; the
// counts told for each piece are those of its file read alone, and they
// add up to the run's.
// After a failed step of a cut, a piece may end inside a frame (it kept
// the tail it could not move) or pass the split size (it could not be
// renamed): then only bytes, empty pieces and sums are checked.
void ExpectWholeFramedPieces(const FramedCapture& got, const Bytes& stream,
                             size_t split, bool cuts_all_done = true) {
  ASSERT_EQ(DescribeDifference(stream, Joined(got)), "");
  ASSERT_EQ(got.told.size(), got.pieces.size());
  FrameCounts sum = got.active_told;
  for (size_t k = 0; k < got.pieces.size(); ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    const Bytes& piece = got.pieces[k];
    ASSERT_FALSE(piece.empty());
    // Flags that open a frame go with it: no piece is only flags.
    const size_t opening = static_cast<size_t>(
        std::find_if(piece.begin(), piece.end(),
                     [](unsigned char b) { return b != 0x7E; }) -
        piece.begin());
    ASSERT_LT(opening, piece.size());
    EXPECT_TRUE(got.told[k].Framed);
    const FrameCounts& told = got.told[k].Frames;
    sum.Good += told.Good;
    sum.Bad += told.Bad;
    sum.LeadIn += told.LeadIn;
    if (!cuts_all_done) continue;
    const size_t size = piece.size();
    const bool by_size =
        size > kLongestFrame && !HasFlag(piece, size - kLongestFrame - 1, size);
    if (!by_size) {
      EXPECT_EQ(piece.back(), 0x7E);
    }
    if (size > split && !by_size) {
      // One frame longer than the split size, whole and alone after the
      // flags that open it.
      EXPECT_FALSE(HasFlag(piece, opening, size - 1));
    }
    EXPECT_EQ(Alone(piece, told),
              (hdlc::Counts{told.Good, told.Bad, told.LeadIn}));
  }
  if (cuts_all_done) {
    EXPECT_EQ(Alone(got.active, got.active_told).good, got.active_told.Good);
    EXPECT_EQ(Alone(got.active, got.active_told).bad, got.active_told.Bad);
  }
  EXPECT_EQ((hdlc::Counts{sum.Good, sum.Bad, sum.LeadIn}),
            (hdlc::Counts{got.totals.Good, got.totals.Bad, got.totals.LeadIn}));
  EXPECT_EQ(hdlc::Count(stream),
            (hdlc::Counts{got.totals.Good, got.totals.Bad, got.totals.LeadIn}));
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
    const FramedCapture got =
        CaptureFramed(tmp_.File("r" + std::to_string(read_size)), stream, split,
                      Reads(read_size));
    ExpectWholeFramedPieces(got, stream, split);
    ASSERT_GE(got.pieces.size(), 15u);
    std::vector<size_t> sizes;
    for (const Bytes& piece : got.pieces) {
      sizes.push_back(piece.size());
      EXPECT_LE(piece.size(), split);
      EXPECT_GT(piece.size(), split - 2100);
    }
    if (first_sizes.empty()) first_sizes = sizes;
    EXPECT_EQ(sizes, first_sizes);
  }
}

// Where no flag is in reach, a frame is never cut: a frame longer than the
// split size makes a piece of its own, whole; a stream with no flag for
// longer than the longest frame is cut by size as without frames.
TEST_IN_CHILD_F(FrameCut, AFrameLongerThanTheSplitStaysWhole) {
  Bytes no_flags = Pattern(300000, 5);
  for (unsigned char& b : no_flags)
    if (b == 0x7E) b = 0x7F;
  const FramedCapture plain =
      CaptureFramed(tmp_.File("plain"), no_flags, 4096, Reads(1000));
  ExpectWholeFramedPieces(plain, no_flags, 4096);
  ASSERT_EQ(plain.pieces.size(), 4u);
  for (const Bytes& piece : plain.pieces) EXPECT_EQ(piece.size(), 66000u);
  EXPECT_EQ(plain.totals.LeadIn, no_flags.size());

  const Bytes large = hdlc::Stream(60000, 9000, 3);
  for (size_t read_size : {size_t{512}, size_t{1}, size_t{20000}}) {
    SCOPED_TRACE(read_size);
    const FramedCapture big =
        CaptureFramed(tmp_.File("large" + std::to_string(read_size)), large,
                      4096, Reads(read_size));
    ExpectWholeFramedPieces(big, large, 4096);
    EXPECT_EQ(big.totals.Bad, 0u);
    size_t longer = 0;
    for (const Bytes& piece : big.pieces) longer += piece.size() > 4096;
    EXPECT_GT(longer, 2u);
  }
}

// A split size below one read: each piece still holds at least one whole
// frame, and no rotation closes an empty file.
TEST_IN_CHILD_F(FrameCut, ASplitBelowAReadClosesNoEmptyPiece) {
  const Bytes stream = hdlc::Stream(200000, 1500, 9);
  const FramedCapture got =
      CaptureFramed(tmp_.File("small"), stream, 1024, Reads(4096));
  ExpectWholeFramedPieces(got, stream, 1024);
  ASSERT_GT(got.pieces.size(), 100u);
}

// A frame that begins with a flag of its own: the flag goes into its
// frame's piece, never closes the piece before alone or at its end.
TEST_IN_CHILD_F(FrameCut, AFlagThatOpensAFrameGoesWithIt) {
  const Bytes a = hdlc::Frame({1, 2, 3});
  const Bytes b = hdlc::Frame(Bytes(40, 0x41), true);
  ASSERT_EQ(a.size(), 6u);
  const Bytes b_head(b.begin(), b.begin() + 11);
  const Bytes b_rest(b.begin() + 11, b.end());
  const struct {
    const char* what;
    std::vector<Bytes> reads;
    size_t split;
    std::vector<Bytes> pieces;
  } rows[] = {
      {"after a cut, the frame longer than the room left",
       {Join({a, b})},
       a.size(),
       {a, b}},
      {"the opening flag is the last byte within the split size",
       {Join({a, b})},
       a.size() + 1,
       {a, b}},
      {"a frame not finished is carried with its opening flag",
       {Join({a, b_head}), b_rest},
       a.size() + b_head.size(),
       {a, b}},
      {"the stream begins with an opening flag", {Join({b, a})}, 5, {b, a}},
  };
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const FramedCapture got =
        CaptureFramed(tmp_.File(std::to_string(k++)), row.reads, row.split);
    Bytes stream;
    for (const Bytes& read : row.reads)
      stream.insert(stream.end(), read.begin(), read.end());
    ExpectWholeFramedPieces(got, stream, row.split);
    EXPECT_EQ(got.pieces, row.pieces);
    EXPECT_EQ(got.active, Bytes{});
  }
}

// Random split sizes, read sizes, frame sizes and faults: whatever falls
// where, the pieces keep every byte and agree with their records.
TEST_IN_CHILD_F(FrameCut, RandomSplitsReadsAndStreams) {
  uint32_t state = 12345;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes stream =
        hdlc::Stream(20000 + next() % 150000, 1 + next() % 6000, next());
    // A lead-in, flipped bits, and now and then no flag for a long while.
    const Bytes lead_in = Pattern(next() % 300, static_cast<unsigned>(round));
    stream.insert(stream.begin(), lead_in.begin(), lead_in.end());
    for (size_t at = next() % 5000; at < stream.size();
         at += 3000 + next() % 20000)
      stream[at] ^= 0x04;
    if (round % 4 == 3) {
      Bytes run(kLongestFrame + next() % 5000, 0x5A);
      stream.insert(stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2),
                    run.begin(), run.end());
    }
    const size_t split = 1 + next() % 40000;
    const uint32_t seed = next();
    const FramedCapture got = CaptureFramed(
        tmp_.File("random" + std::to_string(round)), stream, split,
        [seed](size_t at) { return 1 + (seed ^ (at * 2654435761U)) % 9000; });
    ExpectWholeFramedPieces(got, stream, split);
  }
}

// A mark names a byte of the piece it names, as the files end up: the
// bytes after the last flag, which a cut may still move, are left out.
TEST_IN_CHILD_F(FrameCut, EveryMarkLiesInThePieceItNames) {
  Settings options;
  options.CountFrames = true;
  ASSERT_TRUE(CopyBounded(options.JournalFile, tmp_.File("run.jsonl").c_str()));
  const Bytes stream = hdlc::Stream(120000, 1500, 8);
  const std::string dir = tmp_.File("marked");
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    // A mark after every chunk: the clock moves a second each time.
    gMonotonicMs = 1000;
    const FramedCapture got = CaptureFramed(
        dir, stream, 8192, Reads(700), [](size_t) { gMonotonicMs += 1000; },
        &journal);
    gMonotonicMs = -1;
    ExpectWholeFramedPieces(got, stream, 8192);
  }
  const std::vector<JsonValue> records = ReadJournal(tmp_.File("run.jsonl"));
  std::vector<uint64_t> starts;
  std::vector<Bytes> files;
  for (const JsonValue& record : records) {
    if (record["type"].Str() != "piece") continue;
    starts.push_back(record["start"].U64());
    files.push_back(ReadFileBytes(record["name"].Str()));
  }
  ASSERT_GT(files.size(), 10u);
  // The active file, last.
  starts.push_back(starts.back() + files.back().size());
  files.push_back(ReadFileBytes(dir + "/dm_log.bin"));
  size_t marks = 0;
  for (const JsonValue& record : records) {
    if (record["type"].Str() != "mark") continue;
    ++marks;
    const auto piece = static_cast<size_t>(record["piece"].I64());
    SCOPED_TRACE("mark at " + record["total"].text);
    ASSERT_LT(piece, files.size());
    EXPECT_LE(record["offset"].U64(), files[piece].size());
    EXPECT_EQ(record["total"].U64(), starts[piece] + record["offset"].U64());
  }
  EXPECT_GT(marks, 100u);
}

// A rename that fails keeps the piece's bytes in the active file, and with
// them its frames: the next cut moves the right tail.
TEST_IN_CHILD_F(FrameCut, AfterAFailedRenameTheNextCutLosesNothing) {
  const Bytes stream = hdlc::Stream(200000, 1500, 4);
  const std::string dir = tmp_.File("renamed");
  const std::string blocker = dir + "/dm_log_00.bin";
  const FramedCapture got =
      CaptureFramed(dir, stream, 16384, Reads(1000), [&](size_t at) {
        // A directory in the piece's way for a while.
        if (at == 10000) {
          ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
          WriteFileBytes(blocker + "/keep", Bytes{1});
        }
        if (at == 40000) {
          ASSERT_EQ(std::system(("rm -rf " + blocker).c_str()), 0);
        }
      });
  EXPECT_TRUE(got.recorded_all);
  EXPECT_FALSE(got.data_lost);
  // The piece that could not be renamed passes the split size.
  ExpectWholeFramedPieces(got, stream, stream.size());
  ASSERT_GT(got.pieces.size(), 5u);
  EXPECT_GT(got.pieces[0].size(), 16384u);
}

// One file call of the capture fails, each in turn, the rotations' steps
// among them (rename, reopen, the moved tail's read, write, sync and the
// old piece's cut): the pieces keep every byte and the capture goes on, or
// the failure ends it with data_lost and no byte twice.
TEST(FrameCutFailure, AFailureAtAnyStepOfACutKeepsTheStreamWhole) {
  TempDir tmp;
  const Bytes stream = hdlc::Stream(40000, 1200, 6);
  const size_t split = 4096;
  std::set<std::string> failed;
  for (int step = 1; step < 1000; ++step) {
    const std::string dir = tmp.File("step" + std::to_string(step));
    const std::string injected = dir + ".injected";
    RunInChild([&] {
      const FramedCapture got =
          CaptureFramed(dir, stream, split, Reads(1500), [&](size_t at) {
            if (at == 0) {
              gFileCallsSeen = 0;
              gFailFileCallAt = step;
            }
          });
      if (gFailedFileCall == nullptr) return;
      SCOPED_TRACE(std::string("failed ") + gFailedFileCall);
      WriteFileBytes(
          injected,
          Bytes(gFailedFileCall, gFailedFileCall + strlen(gFailedFileCall)));
      if (got.recorded_all) {
        ExpectWholeFramedPieces(got, stream, split, false);
        return;
      }
      EXPECT_TRUE(got.data_lost);
      const Bytes joined = Joined(got);
      ASSERT_LE(joined.size(), got.fed);
      EXPECT_EQ(
          DescribeDifference(
              Bytes(stream.begin(),
                    stream.begin() + static_cast<ptrdiff_t>(joined.size())),
              joined),
          "");
    });
    if (!FileExists(injected)) break;
    const Bytes name = ReadFileBytes(injected);
    failed.insert(std::string(name.begin(), name.end()));
  }
  // The steps of a cut that moves a tail were all among the failures.
  for (const char* call : {"openat", "linkat", "renameat", "fdopen", "fwrite",
                           "fflush", "fsync", "fclose", "ftruncate"}) {
    EXPECT_EQ(failed.count(call), 1u) << call;
  }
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
      // The carried tail starts the new file at a frame's start.
      EXPECT_EQ(hdlc::Count(got.active, true), (hdlc::Counts{2, 0}));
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
