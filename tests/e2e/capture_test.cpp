// Captures from a pty standing in for the modem, through the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "harness.h"

namespace {

TEST_F(Capture, EveryByteValueIsRecordedUnchanged) {
  Start();
  Feed(Pattern(1 << 20, 11));
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_EQ(program_->output(),
            kBanner + Announce("dm_log.bin") + Total(1 << 20));
  EXPECT_EQ(DescribeDifference(fed_, ReadFileBytes(dir_.File("dm_log.bin"))),
            "");
}

TEST_F(Capture, RotationSplitsTheStreamIntoNumberedFiles) {
  Start({"-mf", "4"});
  // Steps of 1 KiB, each read before the next: four fill a piece exactly
  // (which does not rotate), the fifth starts the next one.
  for (unsigned step = 0; step < 40; ++step) Feed(Pattern(1024, step + 1));
  program_->Signal(SIGINT);
  EXPECT_EQ(program_->Wait(), 0);
  int pieces = 0;
  EXPECT_EQ(DescribeDifference(fed_, Captured(&pieces)), "");
  EXPECT_EQ(pieces, 9);
  std::string arrows;
  for (int n = 0; n < pieces; ++n) {
    char line[64];
    snprintf(line, sizeof(line), "dm_log.bin -> dm_log_%02d.bin\n", n);
    arrows += line;
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02d.bin", n);
    EXPECT_EQ(ReadFileBytes(dir_.File(name)).size(), 4096u) << name;
  }
  EXPECT_EQ(ReadFileBytes(dir_.File("dm_log.bin")).size(), 4096u);
  EXPECT_EQ(
      program_->output(),
      kBanner +
          "Set 4K bytes as the desired size for splitting the log file.\n" +
          Announce("dm_log.bin") + arrows + Total(fed_.size()));
}

TEST_F(Capture, EachStopRequestEndsTheRunWithEverythingWritten) {
  const struct {
    const char* how;
    int signal;
    StdinKind stdin_kind;
  } rows[] = {{"SIGINT", SIGINT, StdinKind::kDevNull},
              {"SIGTERM", SIGTERM, StdinKind::kDevNull},
              {"SIGHUP", SIGHUP, StdinKind::kDevNull},
              {"key on a terminal", 0, StdinKind::kPty},
              {"key on a pipe", 0, StdinKind::kPipe}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    TempDir dir;
    PtyPair pty;
    Program program({"-p", pty.slave_path()}, dir.path(), {row.stdin_kind});
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(100000, 3);
    pty.Write(data);
    ASSERT_TRUE(pty.WaitDrained());
    if (row.signal != 0) {
      program.Signal(row.signal);
    } else {
      program.Type("q");
    }
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(program.output(),
              kBanner + Announce("dm_log.bin") + Total(data.size()));
    EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
              "");
  }
}

TEST_F(Capture, UnderNohupAHangUpDoesNotStopTheRun) {
  Launch launch;
  launch.ignore_hangup = true;
  Start({}, launch);
  Feed(Pattern(1000, 1));
  program_->Signal(SIGHUP);
  Feed(Pattern(2000, 2));
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_EQ(DescribeDifference(fed_, Captured()), "");
}

TEST_F(Capture, TheKeyboardModeIsPutBackAtTheEnd) {
  Start({}, {StdinKind::kPty});
  termios during;
  ASSERT_EQ(tcgetattr(program_->stdin_fd(), &during), 0);
  EXPECT_EQ(during.c_lflag & ICANON, 0u);
  EXPECT_NE(during.c_lflag & ECHO, 0u);
  EXPECT_NE(during.c_lflag & ISIG, 0u);
  program_->Type("x");
  EXPECT_EQ(program_->Wait(), 0);
  termios after;
  ASSERT_EQ(tcgetattr(program_->stdin_fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, during.c_lflag | ICANON);
}

TEST_F(Capture, InTheBackgroundKeysAreLeftToTheShell) {
  Start({}, {StdinKind::kBackgroundTerminal});
  termios terminal;
  ASSERT_EQ(tcgetattr(program_->stdin_fd(), &terminal), 0);
  EXPECT_NE(terminal.c_lflag & ICANON, 0u);
  program_->Type("ls\n");
  Feed(Pattern(5000, 4));
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_EQ(program_->output(), kBanner + Announce("dm_log.bin") + Total(5000));
  EXPECT_EQ(DescribeDifference(fed_, Captured()), "");
}

TEST_F(Capture, WithStandardInputClosedTheRunGoesOnUntilASignal) {
  Start({}, {StdinKind::kClosed});
  // Under qemu-user too: the emulator process holds the program's own
  // descriptors, under the same numbers.
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(program_->pid()) + "/fd/0";
  ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  Feed(Pattern(7000, 5));
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_EQ(DescribeDifference(fed_, Captured()), "");
}

TEST_F(Capture, AnIdleCaptureWaitsInsteadOfSpinning) {
  Start();
  const double before = ProcessCpuSeconds(program_->pid());
  sleep(1);
  const double used = ProcessCpuSeconds(program_->pid()) - before;
  // A loop that polls without waiting burns the whole second.
  EXPECT_LT(used, 0.3);
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
}

TEST_F(Capture, ThePortGetsTheRawSettingsAndTheChosenSpeed) {
  std::vector<speed_t> speeds = {B115200, B9600, B460800};
  // An emulator drops speeds above 460800 when it forwards the settings.
  if (!UnderEmulator()) speeds.push_back(B921600);
  const char* names[] = {"115200", "9600", "460800", "921600"};
  for (size_t i = 0; i < speeds.size(); ++i) {
    SCOPED_TRACE(names[i]);
    TempDir dir;
    PtyPair pty;
    Program program({"-p", pty.slave_path(), "-b", names[i]}, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady));
    termios t;
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speeds[i]);
    EXPECT_EQ(cfgetospeed(&t), speeds[i]);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // The kernel forces CREAD on a pty; CLOCAL shows the program's choice.
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CS8 | CRTSCTS | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
  }
}

TEST_F(Capture, AFullDiskEndsTheRunWithTheLogFileStatus) {
  Start({}, {}, "/dev/full");
  // More than the log stream's buffer; what the program no longer takes
  // once it has stopped is left in the pty.
  pty_.Offer(Pattern(65536, 6));
  EXPECT_EQ(program_->Wait(), 254);
  const std::string out = program_->output();
  const std::string failure =
      "Failed to write log output file: /dev/full: No space left on device \n"
      "\nTotal log size ";
  EXPECT_EQ(out.rfind(kBanner + Announce("/dev/full"), 0), 0u) << out;
  EXPECT_NE(out.find(failure), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to write"), out.rfind("Failed to write")) << out;
  EXPECT_EQ(out.substr(out.size() - 6), "bytes\n");
}

TEST_F(Capture, AFailedReopenAfterARotationEndsWithTheLogFileStatus) {
  // Room for one file only: the renamed piece keeps the inode, and the new
  // active file cannot be created.
  SmallFs fs("size=1m,nr_inodes=2");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const std::string log = fs.File("dm_log.bin");
  Start({"-mf", "1"}, {}, log);
  // Read apart: the second read passes the split size of a file that is
  // not empty.
  const Bytes data = Pattern(3000, 7);
  pty_.Write(Bytes(data.begin(), data.begin() + 700));
  ASSERT_TRUE(pty_.WaitDrained());
  pty_.Write(Bytes(data.begin() + 700, data.end()));
  EXPECT_EQ(program_->Wait(), 254);
  const std::string out = program_->output();
  EXPECT_NE(out.find(log + " -> " + fs.File("dm_log_00.bin") +
                     "\nFailed to open log output file: " + log +
                     " \n\nTotal log size "),
            std::string::npos)
      << out;
}

}  // namespace
