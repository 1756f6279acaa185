// Pieces closed on the clock and on request, through the log files of a
// real folder, with a wall clock the test moves.
#include "folder/cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "diagtap.h"
#include "folder/logfile.h"
#include "frames.h"
#include "harness.h"
#include "in_child.h"
#include "journal.h"
#include "json_value.h"
#include "piece_events.h"
#include "runevents.h"
#include "wraps.h"

namespace {

// Why each piece closed, as told to the run's events.
class Reasons final : public PieceEvents {
 public:
  void PieceClosed(const ClosedPiece& Piece) override {
    told.emplace_back(Piece.Reason != nullptr ? Piece.Reason : "(none)");
  }
  std::vector<std::string> told;
};

// A whole hour of the UTC clock, in seconds: every boundary of the rows'
// periods falls on its multiples.
constexpr long long kHour = 1800000000;

// One step of a capture: at a second past kHour, a chunk read ('r'), a
// quiet port's poll ('p'), a poll while the port is gone ('g') or a
// SIGUSR2 ('s').
struct Step {
  long long at;
  char what;
  std::string bytes;
};

struct CutCase {
  const char* name;
  int period;
  size_t split;
  bool framed;
  std::vector<Step> steps;
  std::vector<std::string> pieces;
  std::vector<std::string> reasons;
  std::string active;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Frames end at '~' (the flag byte) in the rows below.
TEST(PieceCuts, TableOfCaptures) {
  static_assert('~' == kFrameFlag, "the rows write flags as '~'");
  // A run without a flag one byte longer than any frame.
  const std::string no_frame(kLongestFrame + 1, 'x');
  const std::vector<CutCase> rows = {
      {"on the boundaries, none for a quiet port",
       60,
       1 << 20,
       false,
       {{10, 'r', "aaaa"},
        {59, 'r', "bbbb"},
        {59, 'p', ""},
        {60, 'p', ""},
        {61, 'p', ""},
        {200, 'p', ""},
        {201, 'r', "cccc"},
        {239, 'r', "dddd"},
        // A boundary passed while data flows closes the piece before the
        // chunk read after it.
        {245, 'r', "eeee"}},
       {"aaaabbbb", "ccccdddd"},
       {"clock", "clock"},
       "eeee"},
      {"many boundaries passed while quiet: the next one is the one after now",
       60,
       1 << 20,
       false,
       {{10, 'r', "a"},
        {60, 'p', ""},
        {400, 'r', "b"},
        {401, 'r', "c"},
        {419, 'r', "d"},
        {420, 'p', ""}},
       {"a", "bcd"},
       {"clock", "clock"},
       ""},
      {"a clock set back by more than a period starts over after the new time",
       60,
       1 << 20,
       false,
       {{10, 'r', "a"},
        {-200, 'p', ""},
        {-190, 'r', "b"},
        {-181, 'p', ""},
        {-180, 'p', ""},
        {-179, 'r', "c"}},
       {"ab"},
       {"clock"},
       "c"},
      {"the split size or the clock, whichever comes first",
       60,
       10,
       false,
       {{10, 'r', "aaaaaaaa"}, {20, 'r', "bbbb"}, {60, 'p', ""}},
       {"aaaaaaaa", "bbbb"},
       {"size", "clock"},
       ""},
      {"an hour on the hour",
       3600,
       1 << 20,
       false,
       {{10, 'r', "a"}, {3599, 'p', ""}, {3599, 'r', "b"}, {3600, 'p', ""}},
       {"ab"},
       {"clock"},
       ""},
      {"frames: at the last frame end, the rest carried",
       60,
       1 << 20,
       true,
       {{10, 'r', "ab~cd~ef"},
        {60, 'p', ""},
        {70, 'r', "g~h"},
        {120, 'r', "i~"}},
       {"ab~cd~", "efg~"},
       {"clock", "clock"},
       "hi~"},
      {"frames: a flag that opens a frame goes with it",
       60,
       1 << 20,
       true,
       {{10, 'r', "ab~~c"},
        {60, 'p', ""},
        {70, 'r', "d"},
        {70, 's', ""},
        {70, 'r', "~~e~"}},
       {"ab~", "~cd~"},
       {"clock", "signal"},
       "~e~"},
      {"signal with frames while the port is gone: at the last frame end",
       0,
       1 << 20,
       true,
       {{0, 'r', "ab~cd"},
        {0, 's', ""},
        {0, 'p', ""},
        {0, 'g', ""},
        // One frame not finished: it waits, while gone too.
        {0, 's', ""},
        {0, 'g', ""},
        {0, 'r', "e~f"}},
       {"ab~", "cde~"},
       {"signal", "signal"},
       "f"},
      {"signal with frames: a run past the longest frame closes whole",
       0,
       1 << 20,
       true,
       {{0, 'r', "ab~" + no_frame}, {0, 's', ""}, {0, 'p', ""}, {0, 'r', "g"}},
       {"ab~" + no_frame},
       {"signal"},
       "g"},
      {"frames: a piece of one frame not ended yet waits for its end",
       60,
       1 << 20,
       true,
       {{10, 'r', "xyz"}, {60, 'p', ""}, {70, 'r', "~q"}, {125, 'p', ""}},
       {"xyz~"},
       {"clock"},
       "q"},
      {"a split size below the read size: the chunk after a cut, and the "
       "first, go into the empty file",
       60,
       4,
       false,
       {{10, 'r', "abcdef"},
        {60, 'p', ""},
        {61, 'r', "ghijkl"},
        {61, 's', ""},
        {61, 'r', "mnopqr"},
        {62, 'r', "s"}},
       {"abcdef", "ghijkl", "mnopqr"},
       {"clock", "signal", "size"},
       "s"},
      {"signal: at once; an empty piece is not closed",
       0,
       1 << 20,
       false,
       {{0, 'r', "abc"},
        {0, 's', ""},
        {0, 'p', ""},
        {0, 's', ""},
        {0, 'p', ""},
        {0, 'r', "de"},
        {0, 's', ""},
        {0, 'r', "fg"}},
       {"abc", "de"},
       {"signal", "signal"},
       "fg"},
      {"signal with frames: at the next frame end",
       0,
       1 << 20,
       true,
       {{0, 'r', "ab~cd"},
        {0, 's', ""},
        {0, 'p', ""},
        {0, 'r', "e"},
        {0, 'r', "f~gh~i"},
        {0, 'r', "j~"},
        {0, 's', ""},
        {0, 'p', ""},
        // Asked with nothing to close: spent, nothing cut later.
        {0, 's', ""},
        {0, 'r', "~k"},
        {0, 'r', "l~"}},
       {"ab~cdef~", "gh~ij~"},
       {"signal", "signal"},
       "~kl~"},
  };
  for (const CutCase& row : rows) {
    SCOPED_TRACE(row.name);
    RunInChild([&] {
      TempDir dir;
      const std::string active = dir.File("dm_log.bin");
      ASSERT_TRUE(CopyBounded(gLogOutputFile, active.c_str()));
      SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
      gLimitedLogFileSize = row.split;
      gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
      ASSERT_NE(gLogOutputFileHandle, nullptr);
      FrameScanner scanner;
      if (row.framed) LogCountsFrames(&scanner);
      Reasons events;
      LogReportsTo(&events);
      Settings options;
      options.ClockSplitSeconds = row.period;
      options.CountFrames = row.framed;
      PieceCuts cuts(options);
      gRealtimeUs = (kHour + 5) * 1000000;
      cuts.Open();
      const std::string printed = CaptureStdout([&] {
        for (const Step& step : row.steps) {
          gRealtimeUs = (kHour + step.at) * 1000000;
          const Bytes bytes = Text(step.bytes);
          if (step.what == 's') {
            ASSERT_EQ(raise(SIGUSR2), 0);
          } else if (step.what == 'p') {
            EXPECT_EQ(cuts.Poll(), RecordResult::kRecorded);
          } else if (step.what == 'g') {
            EXPECT_EQ(cuts.PollWhileGone(), RecordResult::kRecorded);
          } else {
            EXPECT_EQ(cuts.Record(bytes.data(), bytes.size()),
                      RecordResult::kRecorded);
          }
        }
        EXPECT_TRUE(CloseLogOutputFile());
      });
      std::vector<std::string> pieces;
      std::string arrows;
      for (int n = 0; n < gLogFileNumber; ++n) {
        char name[32];
        snprintf(name, sizeof(name), "dm_log_%02d.bin", n);
        const Bytes piece = ReadFileBytes(dir.File(name));
        pieces.emplace_back(piece.begin(), piece.end());
        arrows += active + " -> " + dir.File(name) + "\n";
      }
      EXPECT_EQ(pieces, row.pieces);
      EXPECT_EQ(events.told, row.reasons);
      const Bytes rest = ReadFileBytes(active);
      EXPECT_EQ(std::string(rest.begin(), rest.end()), row.active);
      // The console's line for a piece is the same whatever closed it.
      EXPECT_EQ(printed, arrows);
      LogReportsTo(nullptr);
      LogCountsFrames(nullptr);
    });
  }
}

// The journal's text for a time, as its records give it.
std::string UtcText(long long us) {
  const auto seconds = static_cast<time_t>(us / 1000000);
  tm utc = {};
  char text[64];
  EXPECT_NE(gmtime_r(&seconds, &utc), nullptr);
  EXPECT_GT(strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc), 0u);
  return std::string(text) + "." +
         std::to_string(us % 1000000 + 1000000).substr(1) + "Z";
}

// A piece's first byte is placed when it was read: bytes a cut moves from
// the piece before, and the rest of the read that closed it, keep their
// read time however long the rotation takes to sync.
TEST(PieceCuts, APiecesFirstByteIsPlacedWhenItWasRead) {
  const struct {
    const char* name;
    int period;
    size_t split;
    bool framed;
    std::vector<Step> steps;
    std::vector<long long> firsts;  // seconds past kHour, of each piece
  } rows[] = {
      {"frames: a frame's start moved by the clock",
       60,
       1 << 20,
       true,
       {{10, 'r', "ab~cd"},
        {20, 'r', "ef"},
        {60, 'p', ""},
        {70, 'r', "g~"},
        {120, 'p', ""}},
       {10, 10}},
      {"frames: the rest of the read that ended the frame a signal waited for",
       0,
       1 << 20,
       true,
       {{10, 'r', "ab"},
        {20, 's', ""},
        {30, 'r', "c~de"},
        {40, 'r', "f~"},
        {50, 's', ""},
        {50, 'p', ""}},
       {10, 30}},
      {"without frames: the read after a signal, and at the split size",
       0,
       4,
       false,
       {{10, 'r', "abc"}, {20, 's', ""}, {30, 'r', "defgh"}, {40, 'r', "i"}},
       {10, 30}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunInChild([&] {
      TempDir dir;
      ASSERT_TRUE(CopyBounded(gLogOutputFile, dir.File("dm_log.bin").c_str()));
      SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
      gLimitedLogFileSize = row.split;
      gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
      ASSERT_NE(gLogOutputFileHandle, nullptr);
      FrameScanner scanner;
      if (row.framed) LogCountsFrames(&scanner);
      Settings options;
      options.ClockSplitSeconds = row.period;
      options.CountFrames = row.framed;
      ASSERT_TRUE(
          CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
      gRealtimeUs = kHour * 1000000;
      Journal journal(options);
      ASSERT_TRUE(journal.Open());
      LogReportsTo(&journal);
      PieceCuts cuts(options);
      cuts.Open();
      // Each sync of a rotation takes 25 ms.
      gRealtimeUsPerSync = 25000;
      (void)CaptureStdout([&] {
        for (const Step& step : row.steps) {
          gRealtimeUs = (kHour + step.at) * 1000000;
          const Bytes bytes = Text(step.bytes);
          if (step.what == 's') {
            ASSERT_EQ(raise(SIGUSR2), 0);
          } else if (step.what == 'p') {
            EXPECT_EQ(cuts.Poll(), RecordResult::kRecorded);
          } else {
            // Counted as read before it is recorded, as the capture does.
            gTotalReceiveBytes += bytes.size();
            EXPECT_EQ(cuts.Record(bytes.data(), bytes.size()),
                      RecordResult::kRecorded);
            journal.Progress();
          }
        }
        EXPECT_TRUE(CloseLogOutputFile());
      });
      gRealtimeUsPerSync = 0;
      LogReportsTo(nullptr);
      LogCountsFrames(nullptr);
      std::vector<std::string> firsts;
      for (const JsonValue& piece :
           OfType(ReadJournal(dir.File("run.jsonl")), "piece")) {
        firsts.push_back(piece["first"].Str());
      }
      std::vector<std::string> expected;
      for (const long long at : row.firsts) {
        expected.push_back(UtcText((kHour + at) * 1000000));
      }
      EXPECT_EQ(firsts, expected);
    });
  }
}

}  // namespace
