// Pieces closed on the clock and on request, through the log files of a
// real folder, with a wall clock the test moves.
#include "cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "piece_events.h"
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
// quiet port's poll ('p') or a SIGUSR2 ('s').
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

}  // namespace
