/*
 * Checks how command lines become settings, and that the listed baud rates are found in the speed
 * table. A table row holds the arguments, the expected status, the printed text and the settings;
 * ExpectParse runs Parse on it in a child and then calls the row's checks there. Parse builds an
 * argv, calls SetupParameter and leaves its Settings in gParsed, while the port, log name, baud
 * rate, split size and receive limit land in process-wide variables. The status is 1 for an
 * accepted line, 0 after the usage text and -1 for a refusal. The speed table test calls the
 * lookup directly and needs no child.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"

namespace {

// Rows are filled by position, and fields left off the end take the defaults below, which are the
// settings of a run without options. To change a late field a row must repeat the ones before it:
// the "-mf 1" row spells out the port, output and baud rate just to reach split. A new field
// therefore belongs at the end.
struct ParseCase {
  std::vector<std::string> args;
  int result;
  std::string printed;
  std::string port = "";
  std::string output = "dm_log.bin";
  speed_t baud = B921600;
  // In bytes, while -mf counts K bytes: "100k" gives 100 * 1024 = 102400.
  size_t split = 536870911;
};

// What the last Parse set, besides the process-wide settings.
Settings gParsed;

// Returns SetupParameter's status and hands back through printed what it wrote to standard output.
// It changes process-wide variables, so call it in a child.
int Parse(const std::vector<std::string>& args, std::string* printed) {
  // The program's own name takes the first place, as in a real argv, so the options start at index
  // 1.
  std::vector<std::string> words = {"diagtap"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must be complete before this loop and
  // must not grow after it.
  for (auto& w : words) argv.push_back(w.data());
  int result = 0;
  *printed = CaptureStdout([&] {
    // A fresh Settings shows the defaults wherever no option was given. The process-wide variables
    // are not reset here, so a second Parse in the same process would start from what the first
    // one left in them.
    gParsed = Settings();
    result =
        SetupParameter(static_cast<int>(argv.size()), argv.data(), gParsed);
  });
  return result;
}

// Parses args in a child (the options are process-wide), checks the status
// and what was printed, then the row's own checks, there too.
void ExpectParse(const std::vector<std::string>& args, int result,
                 const std::string& printed,
                 const std::function<void()>& then) {
  std::string joined;
  // Brackets keep empty words and stray blanks visible in a failure message: "-b" with "9600 "
  // shows as [-b][9600 ].
  for (const auto& a : args) joined += "[" + a + "]";
  SCOPED_TRACE(joined);
  RunInChild([&] {
    std::string out;
    EXPECT_EQ(Parse(args, &out), result);
    EXPECT_EQ(out, printed);
    // Runs after Parse and inside the child, because the values it compares are set in that
    // process and the parent does not see them.
    then();
  });
}

// Words are taken from left to right, and the first -h or refused word ends the parse. What came
// before it stays set: "-b 9600 -x -b 1200" returns -1 with B9600 in place and one line printed. A
// repeated option keeps its last value, and an option at the very end without its value changes
// nothing.
TEST(SetupParameter, TableOfCases) {
  // The two lengths sit on either side of the limit: 259 characters are kept whole, 260 are
  // refused, not cut, and the earlier setting stays.
  const std::string long_path(259, 'a');
  const std::string too_long(260, 'a');
  // The two numeric options read differently. For -b the whole word must be a number, though a
  // leading blank, plus or zero is accepted; "9600abc" fails as a parameter, while 1800 is a
  // number but not a listed speed and fails as a setting. For -mf the leading digits count, so
  // "1.5" means 1 K.
  const std::vector<ParseCase> cases = {
      {{}, 1, ""},
      {{"-h"}, 0, kUsage},
      {{"-h", "-x"}, 0, kUsage},
      {{"-b", "9600", "-h"},
       0,
       std::string("Set baudRate: 9600 \n") + kUsage,
       "",
       "dm_log.bin",
       B9600},
      {{"-x", "-h"}, -1, ""},
      {{"-p", "-o"}, 1, "", "-o"},
      {{"-p", "/dev/a", "-p", "/dev/b"}, 1, "", "/dev/b"},
      {{"-o", "cap.bin", "-p", "/dev/ttyACM1"},
       1,
       "",
       "/dev/ttyACM1",
       "cap.bin"},
      {{"-o", ""}, 1, "", "", ""},
      {{"-b"}, 1, ""},
      {{"-p", "/dev/x", "-mf"}, 1, "", "/dev/x"},
      {{"-b", "115200"},
       1,
       "Set baudRate: 115200 \n",
       "",
       "dm_log.bin",
       B115200},
      {{"-b", "+9600"}, 1, "Set baudRate: 9600 \n", "", "dm_log.bin", B9600},
      {{"-b", "09600"}, 1, "Set baudRate: 9600 \n", "", "dm_log.bin", B9600},
      {{"-b", " 1200"}, 1, "Set baudRate: 1200 \n", "", "dm_log.bin", B1200},
      {{"-b", "9600", "-b", "460800"},
       1,
       "Set baudRate: 9600 \nSet baudRate: 460800 \n",
       "",
       "dm_log.bin",
       B460800},
      {{"-b", "9600abc"}, -1, "Incorrect baudRate parameter: 9600abc \n"},
      {{"-b", "9600.0"}, -1, "Incorrect baudRate parameter: 9600.0 \n"},
      {{"-b", "abc"}, -1, "Incorrect baudRate parameter: abc \n"},
      {{"-b", "9600 "}, -1, "Incorrect baudRate parameter: 9600  \n"},
      {{"-b", ""}, -1, "Incorrect baudRate setting: \n"},
      {{"-b", "0"}, -1, "Incorrect baudRate setting: 0\n"},
      {{"-b", "-9600"}, -1, "Incorrect baudRate setting: -9600\n"},
      {{"-b", "1800"}, -1, "Incorrect baudRate setting: 1800\n"},
      // Would wrap to 9600 if narrowed to int before the range check.
      {{"-b", "4294976896"}, -1, "Incorrect baudRate setting: 4294976896\n"},
      {{"-b", "99999999999999999999999"},
       -1,
       "Incorrect baudRate setting: 99999999999999999999999\n"},
      {{"-mf", "1"},
       1,
       "Set 1K bytes as the desired size for splitting the log file.\n",
       "",
       "dm_log.bin",
       B921600,
       1024},
      {{"-mf", "100k"},
       1,
       "Set 100K bytes as the desired size for splitting the log file.\n",
       "",
       "dm_log.bin",
       B921600,
       102400},
      {{"-mf", "1.5"},
       1,
       "Set 1K bytes as the desired size for splitting the log file.\n",
       "",
       "dm_log.bin",
       B921600,
       1024},
      {{"-mf", "0"}, -1, "Incorrect log size setting: 0 \n"},
      {{"-mf", "-1"}, -1, "Incorrect log size setting: -1 \n"},
      {{"-mf", "abc"}, -1, "Incorrect log size setting: abc \n"},
      {{"-mf", "2147483648"}, -1, "Incorrect log size setting: 2147483648 \n"},
      {{"-mf", "99999999999999999999"},
       -1,
       "Incorrect log size setting: 99999999999999999999 \n"},
      {{"-P"}, -1, ""},
      {{"--p"}, -1, ""},
      {{"-p/dev/ttyACM1"}, -1, ""},
      {{"-b=9600"}, -1, ""},
      {{"-b", "9600", "-x", "-b", "1200"},
       -1,
       "Set baudRate: 9600 \n",
       "",
       "dm_log.bin",
       B9600},
      {{"-p", long_path}, 1, "", long_path},
      {{"-p", too_long}, -1, "Incorrect path setting: " + too_long + " \n"},
      {{"-o", too_long}, -1, "Incorrect path setting: " + too_long + " \n"},
  };
  for (const ParseCase& c : cases) {
    // The settings are compared for refused rows too, which shows that a refused value leaves the
    // old one untouched.
    ExpectParse(c.args, c.result, c.printed, [&] {
      EXPECT_EQ(std::string(gDiagModemPort), c.port);
      EXPECT_EQ(std::string(gLogOutputFile), c.output);
      EXPECT_EQ(gLogBaudRate, c.baud);
      EXPECT_EQ(gLimitedLogFileSize, c.split);
    });
  }
}

// These counts are read strictly: "3x" and "+5" are refused, unlike the trailing letter that -mf
// lets through. Zero is refused for -mn and -free, so a 0 in those settings means the option was
// not given.
TEST(SetupParameter, OptionsForLongCaptures) {
  const std::string too_long(260, 'z');
  const struct {
    std::vector<std::string> args;
    int result;
    std::string printed;
    int pieces;
    uint64_t free_floor;
    bool append;
    std::string program;
    // In bytes, from a value in units of 2^20. Zero becomes UINT64_MAX, and 4096 gives 2^32, which
    // needs the 64-bit type. 17592186044416 is 2^44, whose shift by 20 would reach 2^64, so it is
    // refused. Without -ml the limit is 2147483647.
    uint64_t limit;
  } rows[] = {
      {{"-mn", "8", "-free", "64", "-a", "-z", "/bin/true", "-ml", "100"},
       1,
       "",
       8,
       64ull << 20,
       true,
       "/bin/true",
       100ull << 20},
      // A value is taken as it stands, even when it looks like an option.
      {{"-z", "-a"}, 1, "", 0, 0, false, "-a", 2147483647},
      {{"-ml", "0"}, 1, "", 0, 0, false, "", UINT64_MAX},
      {{"-ml", "4096"}, 1, "", 0, 0, false, "", 4096ull << 20},
      {{"-mn", "0"},
       -1,
       "Incorrect piece count setting: 0 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-mn", "2147483648"},
       -1,
       "Incorrect piece count setting: 2147483648 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-mn", "3x"},
       -1,
       "Incorrect piece count setting: 3x \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-mn", "-3"},
       -1,
       "Incorrect piece count setting: -3 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-free", "0"},
       -1,
       "Incorrect free space setting: 0 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-free", "+5"},
       -1,
       "Incorrect free space setting: +5 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-free", "99999999999999999999"},
       -1,
       "Incorrect free space setting: 99999999999999999999 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-ml", ""},
       -1,
       "Incorrect receive limit setting:  \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-ml", "17592186044416"},
       -1,
       "Incorrect receive limit setting: 17592186044416 \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-z", ""},
       -1,
       "Incorrect hand-over program:  \n",
       0,
       0,
       false,
       "",
       2147483647},
      {{"-z", too_long},
       -1,
       "Incorrect hand-over program: " + too_long + " \n",
       0,
       0,
       false,
       "",
       2147483647},
  };
  for (const auto& row : rows) {
    ExpectParse(row.args, row.result, row.printed, [&] {
      // Leaves this row's checks, not the loop. ExpectParse has already compared the status and
      // the text, and the settings columns of a refused row are not read.
      if (row.result != 1) return;
      EXPECT_EQ(gParsed.MaxPieces, row.pieces);
      EXPECT_EQ(gParsed.FreeFloorBytes, row.free_floor);
      EXPECT_EQ(gParsed.AppendRuns, row.append);
      EXPECT_EQ(std::string(gParsed.HandOverProgram), row.program);
      EXPECT_EQ(gLimitedReceviedLogSize, row.limit);
    });
  }
}

// An empty name is refused, so an empty JournalFile after an accepted line means that no journal
// was named.
TEST(SetupParameter, JournalOption) {
  const std::string too_long(260, 'j');
  const struct {
    std::vector<std::string> args;
    int result;
    std::string printed;
    std::string journal;
  } rows[] = {
      {{"-j", "run.jsonl"}, 1, "", "run.jsonl"},
      // A value is taken as it stands, even when it looks like an option.
      {{"-j", "-h"}, 1, "", "-h"},
      {{"-j", "a", "-j", "b"}, 1, "", "b"},
      {{"-j"}, 1, "", ""},
      {{"-j", ""}, -1, "Incorrect path setting:  \n", ""},
      {{"-j", too_long}, -1, "Incorrect path setting: " + too_long + " \n", ""},
  };
  for (const auto& row : rows) {
    ExpectParse(row.args, row.result, row.printed, [&] {
      EXPECT_EQ(std::string(gParsed.JournalFile), row.journal);
    });
  }
}

TEST_IN_CHILD(SetupParameter, SplitSizeMustFitTheSizeType) {
  std::string printed;
  // 4194304 K bytes is 4 GiB: too big for a 32-bit size_t, fine on 64 bits.
  const int result = Parse({"-mf", "4194304"}, &printed);
  if (sizeof(size_t) == 4) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, "Incorrect log size setting: 4194304 \n");
  } else {
    EXPECT_EQ(result, 1);
    // The size_t operand makes the product 2^32 in 64 bits; as plain int it would overflow.
    EXPECT_EQ(gLimitedLogFileSize, size_t{4194304} * 1024);
  }
}

// CheckBaudRate returns a position that serves both check_speed and set_speed, so the two arrays
// must keep the same order and length. The rows follow that order too: 921600 is at 0 and 9600 at
// 7.
TEST(SpeedTable, EveryListedSpeedMapsToItsCode) {
  const struct {
    int speed;
    speed_t code;
    // The code's number on Linux, written out so that a header with other values fails here.
    unsigned value;
  } rows[] = {{921600, B921600, 0x1007}, {460800, B460800, 0x1004},
              {230400, B230400, 0x1003}, {115200, B115200, 0x1002},
              {57600, B57600, 0x1001},   {38400, B38400, 0xf},
              {19200, B19200, 0xe},      {9600, B9600, 0xd},
              {4800, B4800, 0xc},        {2400, B2400, 0xb},
              {1200, B1200, 0x9}};
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.speed);
    EXPECT_EQ(CheckBaudRate(row.speed), index);
    EXPECT_EQ(check_speed[index], row.speed);
    EXPECT_EQ(set_speed[index], row.code);
    EXPECT_EQ(static_cast<unsigned>(set_speed[index]), row.value);
    ++index;
  }
  // 300, 1800 and 1000000 are speeds that Linux termios knows but the table does not list. The -1
  // is no index, so a caller must test for it before using the arrays.
  for (int unlisted : {0, 1, 1800, 300, 1000000, -9600}) {
    EXPECT_EQ(CheckBaudRate(unlisted), -1) << unlisted;
  }
}

// The -w flag stands alone, so in "-w x" the x is a word of its own and is refused, with the flag
// already set. After -s the same "-w" is a file name and the flag stays false.
TEST(SetupParameter, RequestFileAndWaitWords) {
  const std::string too_long(260, 's');
  const struct {
    std::vector<std::string> args;
    int result;
    std::string printed;
    std::string requests;
    bool wait;
    // Shows that -w does not swallow the word after it: "-w -p /dev/x" still sets the port.
    std::string port;
  } rows[] = {
      {{"-s", "req.bin"}, 1, "", "req.bin", false, ""},
      // No file has an empty name: refused, not dropped in silence.
      {{"-s", ""}, -1, "Incorrect path setting:  \n", "", false, ""},
      // A value taken as it stands; a flag word takes none.
      {{"-s", "-w"}, 1, "", "-w", false, ""},
      {{"-w", "-p", "/dev/x"}, 1, "", "", true, "/dev/x"},
      {{"-p", "/dev/x", "-w"}, 1, "", "", true, "/dev/x"},
      {{"-w", "-w", "-s", "a", "-s", "b"}, 1, "", "b", true, ""},
      {{"-s"}, 1, "", "", false, ""},
      {{"-w", "-h"}, 0, kUsage, "", true, ""},
      {{"-s", too_long},
       -1,
       "Incorrect path setting: " + too_long + " \n",
       "",
       false,
       ""},
      {{"-w", "x"}, -1, "", "", true, ""},
  };
  for (const auto& row : rows) {
    ExpectParse(row.args, row.result, row.printed, [&] {
      EXPECT_EQ(std::string(gParsed.RequestFile), row.requests);
      EXPECT_EQ(gParsed.WaitForDiagPort, row.wait);
      EXPECT_EQ(std::string(gDiagModemPort), row.port);
    });
  }
}

TEST(SetupParameter, FrameFormat) {
  const struct {
    std::vector<std::string> args;
    int result;
    std::string printed;
    // Stays true when -h follows, since the usage text does not undo earlier options.
    bool frames;
  } rows[] = {
      {{"-frame", "hdlc"}, 1, "", true},
      {{}, 1, "", false},
      // Only the one format, spelled as it is; a value is never an option.
      {{"-frame", "HDLC"},
       -1,
       "Incorrect frame format setting: HDLC \n",
       false},
      {{"-frame", ""}, -1, "Incorrect frame format setting:  \n", false},
      {{"-frame", "-w"}, -1, "Incorrect frame format setting: -w \n", false},
      {{"-frame"}, 1, "", false},
      {{"-frame", "hdlc", "-h"}, 0, kUsage, true},
  };
  for (const auto& row : rows) {
    ExpectParse(row.args, row.result, row.printed,
                [&] { EXPECT_EQ(gParsed.CountFrames, row.frames); });
  }
}

TEST(SetupParameter, TapAndClockSplit) {
  const std::string too_long(260, 't');
  const struct {
    std::vector<std::string> args;
    int result;
    std::string printed;
    std::string tap;
    // The range is 1 to 604800, which is 7 * 24 * 3600. As "0" is refused, 0 here means that no
    // split by the clock was set.
    int seconds;
  } rows[] = {
      {{"-tap", "/run/dm.sock", "-mt", "3600"}, 1, "", "/run/dm.sock", 3600},
      {{"-mt", "1"}, 1, "", "", 1},
      // A week is the longest.
      {{"-mt", "604800"}, 1, "", "", 604800},
      {{"-mt", "604801"},
       -1,
       "Incorrect clock split setting: 604801 \n",
       "",
       0},
      {{"-mt", "0"}, -1, "Incorrect clock split setting: 0 \n", "", 0},
      {{"-mt", "-60"}, -1, "Incorrect clock split setting: -60 \n", "", 0},
      {{"-mt", "+60"}, -1, "Incorrect clock split setting: +60 \n", "", 0},
      {{"-mt", "60s"}, -1, "Incorrect clock split setting: 60s \n", "", 0},
      {{"-mt", ""}, -1, "Incorrect clock split setting:  \n", "", 0},
      // Would wrap to 3600 if narrowed before the range check.
      {{"-mt", "4294970896"},
       -1,
       "Incorrect clock split setting: 4294970896 \n",
       "",
       0},
      {{"-mt", "99999999999999999999"},
       -1,
       "Incorrect clock split setting: 99999999999999999999 \n",
       "",
       0},
      // A value is taken as it stands, even when it looks like an option.
      {{"-tap", "-mt"}, 1, "", "-mt", 0},
      {{"-tap", ""}, -1, "Incorrect path setting:  \n", "", 0},
      {{"-tap", too_long},
       -1,
       "Incorrect path setting: " + too_long + " \n",
       "",
       0},
      {{"-tap"}, 1, "", "", 0},
      {{"-mt", "60", "-h"}, 0, kUsage, "", 60},
  };
  for (const auto& row : rows) {
    // Refused rows are compared as well: after "604801" the seconds are still 0, not cut down to
    // the longest allowed.
    ExpectParse(row.args, row.result, row.printed, [&] {
      EXPECT_EQ(std::string(gParsed.TapPath), row.tap);
      EXPECT_EQ(gParsed.ClockSplitSeconds, row.seconds);
    });
  }
}

}  // namespace
