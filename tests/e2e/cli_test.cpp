// The program's console output and exit status when it does not capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// One run of the program that ends by itself: printed must equal all its output after the banner,
// and status its exit status. The log_created flag looks at the default name dm_log.bin alone, so
// the row that passes -o with a missing directory has it false.
struct CliCase {
  std::vector<std::string> args;
  std::string printed;  // after the banner
  int status;
  bool log_created;
};

TEST(CommandLine, OutputAndStatusWithoutACapture) {
  const std::string too_long(300, 'x');
  // The statuses tell the stages apart: 252 for a refused parameter, 253 for the port, 254 for the
  // log. Options take effect from left to right, so "-b 9600 -h" reports the speed and then the
  // usage, while "-x -h" stops at -x and never reaches the usage.
  const std::vector<CliCase> cases = {
      {{"-h"}, kUsage, 0, false},
      {{"-b", "9600", "-h"}, "Set baudRate: 9600 \n" + kUsage, 0, false},
      {{"-x"}, "Invalid Parameter\n", 252, false},
      {{"-x", "-h"}, "Invalid Parameter\n", 252, false},
      {{"-b", "9601"},
       "Incorrect baudRate setting: 9601\nInvalid Parameter\n",
       252,
       false},
      {{"-b", "12k"},
       "Incorrect baudRate parameter: 12k \nInvalid Parameter\n",
       252,
       false},
      {{"-mf", "0"},
       "Incorrect log size setting: 0 \nInvalid Parameter\n",
       252,
       false},
      {{"-o", too_long},
       "Incorrect path setting: " + too_long + " \nInvalid Parameter\n",
       252,
       false},
      // No port given: the log is created (and left empty) before the port
      // fails.
      {{},
       "Modem Diag port open failed: error 2, : No such file or directory\n"
       "Failed to open Diag Modem port  \n",
       253,
       true},
      {{"-p", "/nonexistent/ttyACM9"},
       "Modem Diag port open failed: error 2, /nonexistent/ttyACM9: No such file or "
       "directory\nFailed to open Diag Modem port /nonexistent/ttyACM9 \n",
       253,
       true},
      {{"-p", "regular.txt"},
       "Error from tcgetattr(regular.txt): Inappropriate ioctl for device, 25 \n"
       "Failed to open Diag Modem port regular.txt \n",
       253,
       true},
      // A journal under a numbered piece's name would be taken over by the
      // first rotation.
      {{"-j", "dm_log_00.bin"},
       "Incorrect path setting: dm_log_00.bin \nInvalid Parameter\n",
       252,
       false},
      {{"-o", "no/such/dir/x.bin", "-p", "/dev/null"},
       "Failed to open log output file: no/such/dir/x.bin \n",
       254,
       false},
  };
  for (const CliCase& c : cases) {
    std::string joined;
    // Brackets keep the arguments apart in a failure's trace: -b 9600 -h reads "[-b][9600][-h]",
    // and the row without arguments gives an empty string.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // A fresh directory for each row, so that a dm_log.bin left by an earlier row cannot pass for
    // one created by this run.
    TempDir dir;
    // A file that opens but is no terminal: the row with -p regular.txt gets past the open and
    // fails at tcgetattr with error 25.
    WriteFileBytes(dir.File("regular.txt"), Bytes{'a'});
    Program program(c.args, dir.path());
    EXPECT_EQ(program.Wait(), c.status);
    EXPECT_EQ(program.output(), kBanner + c.printed);
    EXPECT_EQ(FileExists(dir.File("dm_log.bin")), c.log_created);
    if (c.log_created) {
      EXPECT_EQ(ReadFileBytes(dir.File("dm_log.bin")).size(), 0u);
    }
  }
}

TEST(CommandLine, AJournalThatCannotBeWrittenRefusesTheStartBeforeThePort) {
  const struct {
    const char* what;
    std::string journal;  // "@port": the port's own path
    std::string printed;
    int status;
  } rows[] = {
      {"missing directory", "no/such/dir/j.jsonl",
       "Failed to open journal file: no/such/dir/j.jsonl \n", 254},
      {"the log itself", "dm_log.bin",
       "Incorrect path setting: dm_log.bin \nInvalid Parameter\n", 252},
      {"the port itself", "@port",
       "Incorrect path setting: @port \nInvalid Parameter\n", 252},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    PtyPair modem;
    // The pty's path is known only at run time, so the row carries a marker, replaced here in the
    // argument and below in the expected text.
    const std::string journal =
        row.journal == "@port" ? modem.slave_path() : row.journal;
    Program program({"-p", modem.slave_path(), "-j", journal}, dir.path());
    EXPECT_EQ(program.Wait(), row.status);
    std::string printed = row.printed;
    const size_t at = printed.find("@port");
    // The 5 is the length of "@port"; one replacement is enough, as no row's text holds the marker
    // twice.
    if (at != std::string::npos) printed.replace(at, 5, modem.slave_path());
    EXPECT_EQ(program.output(), kBanner + printed);
    // The port was never set up: still in the line mode a pty starts in.
    termios settings = {};
    ASSERT_EQ(tcgetattr(modem.slave(), &settings), 0);
    EXPECT_NE(settings.c_lflag & ICANON, 0u);
    // The log is normally created before the port is opened, so its absence shows that the journal
    // is opened earlier still.
    if (row.status == 254) {
      EXPECT_FALSE(FileExists(dir.File("dm_log.bin")));
    }
  }
}

// A run refused for its port or its log must not truncate a log that is already there: its 1000
// bytes are compared after the exit.
TEST(CommandLine, ARefusedStartLeavesAnExistingLogAsItWas) {
  TempDir dir;
  PtyPair free_port, busy_port;
  // Another capture's locks, as a running diagtap holds them.
  ASSERT_EQ(flock(busy_port.slave(), LOCK_EX | LOCK_NB), 0);
  WriteFileBytes(dir.File("regular.txt"), Bytes{'a'});
  const std::string busy_log = dir.File("busy.bin");
  const Bytes earlier = Pattern(1000, 9);
  WriteFileBytes(busy_log, earlier);
  const int busy_log_fd = open(busy_log.c_str(), O_RDONLY);
  ASSERT_GE(busy_log_fd, 0);
  // A flock belongs to the open file, not to the path, so the program's own open of busy.bin meets
  // this lock. It lasts while the descriptor is open, hence the close after the loop.
  ASSERT_EQ(flock(busy_log_fd, LOCK_EX | LOCK_NB), 0);
  const struct {
    std::vector<std::string> args;
    std::string log;
    std::string printed;  // after the banner
    int status;
  } rows[] = {
      {{},
       "dm_log.bin",
       "Modem Diag port open failed: error 2, : No such file or directory\n"
       "Failed to open Diag Modem port  \n",
       253},
      {{"-p", "missing", "-o", "old.bin"},
       "old.bin",
       "Modem Diag port open failed: error 2, missing: No such file or "
       "directory\nFailed to open Diag Modem port missing \n",
       253},
      {{"-p", busy_port.slave_path()},
       "dm_log.bin",
       "Diag port " + busy_port.slave_path() +
           " is in use by another capture \nFailed to open Diag Modem port " +
           busy_port.slave_path() + " \n",
       253},
      {{"-p", "regular.txt"},
       "dm_log.bin",
       "Error from tcgetattr(regular.txt): Inappropriate ioctl for device, 25 "
       "\nFailed to open Diag Modem port regular.txt \n",
       253},
      {{"-p", free_port.slave_path(), "-o", busy_log},
       busy_log,
       "Log file " + busy_log + " is in use by another capture \n",
       254},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    const std::string log = row.log[0] == '/' ? row.log : dir.File(row.log);
    // Three rows share dm_log.bin in the one directory, so the bytes are written anew and damage
    // from one row cannot show up in the next. The busy log keeps what it was given before it was
    // locked.
    if (log != busy_log) WriteFileBytes(log, earlier);
    Program program(row.args, dir.path());
    EXPECT_EQ(program.Wait(), row.status);
    EXPECT_EQ(program.output(), kBanner + row.printed);
    EXPECT_EQ(DescribeDifference(earlier, ReadFileBytes(log)), "");
  }
  close(busy_log_fd);
}

}  // namespace
