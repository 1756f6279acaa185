// Names from outside on the console: a path, a value or a file name that
// holds a terminal's escape sequences is shown escaped in every message,
// never sent to the terminal as it is.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "capture_fixture.h"
#include "harness.h"

namespace {

// Clears the screen and sets the window's title, where a terminal obeys.
const std::string kEscape = "\x1b[2J\x1b]0;PWND\x07";
const std::string kEscapeShown = "\\x1b[2J\\x1b]0;PWND\\x07";

TEST(ShownNames, MessagesThatRefuseAStartShowControlBytesEscaped) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string printed;  // after the banner
    int status;
  } rows[] = {
      {"a value of an option",
       {"-b", "9600" + kEscape},
       "Incorrect baudRate parameter: 9600" + kEscapeShown +
           " \nInvalid Parameter\n",
       252},
      {"a port that is not there",
       {"-p", "/nonexistent/" + kEscape},
       "Modem Diag port open failed: error 2, /nonexistent/" + kEscapeShown +
           ": No such file or directory\nFailed to open Diag Modem port "
           "/nonexistent/" +
           kEscapeShown + " \n",
       253},
      {"a port that is not a terminal",
       {"-p", "port" + kEscape},
       "Error from tcgetattr(port" + kEscapeShown +
           "): Inappropriate ioctl for device, 25 \nFailed to open Diag Modem "
           "port port" +
           kEscapeShown + " \n",
       253},
      {"a log in a folder that is not there",
       {"-o", "no/" + kEscape + "/x.bin", "-p", "/dev/null"},
       "Failed to open log output file: no/" + kEscapeShown + "/x.bin \n",
       254},
      {"a backslash, so that no name passes for an escaped one",
       {"-b", "\\x1b"},
       "Incorrect baudRate parameter: \\\\x1b \nInvalid Parameter\n",
       252},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    WriteFileBytes(dir.File("port" + kEscape), Bytes{'a'});
    Program program(row.args, dir.path());
    EXPECT_EQ(program.Wait(), row.status);
    EXPECT_EQ(program.output(), kBanner + row.printed);
  }
}

// The log's name in the announcement and in the rotation line.
TEST_F(Capture, ALogNameIsShownEscapedInItsRotationLines) {
  const std::string log = "dm" + kEscape + ".bin";
  const std::string shown = "dm" + kEscapeShown;
  Start({"-mf", "1"}, {}, log);
  const Bytes data = Pattern(1500, 3);
  Feed(Bytes(data.begin(), data.begin() + 700));
  Feed(Bytes(data.begin() + 700, data.end()));
  // However the reads split the bytes, the first piece is closed.
  const std::string rotations = shown + ".bin -> " + shown + "_00.bin\n";
  ASSERT_TRUE(program_->WaitForOutput(rotations)) << program_->output();
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  const std::string out = program_->output();
  EXPECT_EQ(out.rfind(kBanner +
                          "Set 1K bytes as the desired size for splitting "
                          "the log file.\n" +
                          Announce(shown + ".bin") + rotations,
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_TRUE(FileExists(dir_.File("dm" + kEscape + "_00.bin")));
}

}  // namespace
