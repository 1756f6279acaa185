// The capture and its console: job control on a real controlling terminal,
// a console that goes away or stalls, type-ahead and standard input that is
// a file, and bytes reaching the disk within about a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

bool Canonical(int terminal) {
  termios t;
  return tcgetattr(terminal, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

class JobControl : public ::testing::Test {
 protected:
  void Start(bool foreground) {
    job_ = std::make_unique<JobShell>(
        std::vector<std::string>{"-p", modem_.slave_path()}, dir_.path(),
        foreground);
    ASSERT_EQ(tcgetattr(job_->terminal(), &shell_modes_), 0);
    ASSERT_TRUE(job_->WaitForOutput(kReady)) << job_->output();
  }
  // Ctrl-Z at the terminal; the shell takes the terminal back and puts its
  // own settings back, as a shell does for a stopped job.
  void StopFromTheKeyboard() {
    job_->Type("\x1a");
    ASSERT_TRUE(job_->WaitStopped());
    job_->TakeBack();
    ASSERT_EQ(tcsetattr(job_->terminal(), TCSANOW, &shell_modes_), 0);
  }
  void FeedAndCheck(const Bytes& data) {
    // Offered, not written: a program that stopped reading fails the test
    // instead of blocking it.
    ASSERT_EQ(modem_.Offer(data, 5000), data.size());
    fed_.insert(fed_.end(), data.begin(), data.end());
    ASSERT_TRUE(modem_.WaitDrained());
  }
  void ExpectCleanEnd() {
    EXPECT_EQ(job_->Wait(), 0);
    EXPECT_TRUE(Canonical(job_->terminal()));
    EXPECT_EQ(DescribeDifference(fed_, ReadFileBytes(dir_.File("dm_log.bin"))),
              "");
    const std::string out = job_->output();
    EXPECT_EQ(out.substr(out.size() - Total(fed_.size()).size()),
              Total(fed_.size()))
        << out;
  }

  TempDir dir_;
  PtyPair modem_;
  std::unique_ptr<JobShell> job_;
  termios shell_modes_ = {};
  Bytes fed_;
};

TEST_F(JobControl, StoppedAndContinuedInTheBackgroundItLeavesTheShellAlone) {
  Start(true);
  ASSERT_TRUE(job_->WaitCanonical(false));
  FeedAndCheck(Pattern(20000, 1));
  StopFromTheKeyboard();
  job_->Signal(SIGCONT);  // "bg"
  // Typed at the shell: not a stop request.
  job_->Type("ls\n");
  FeedAndCheck(Pattern(20000, 2));
  EXPECT_TRUE(Canonical(job_->terminal()));
  // "kill %1": ends at once, without touching the shell's terminal.
  job_->Signal(SIGTERM);
  ExpectCleanEnd();
}

TEST_F(JobControl, StoppedAndBroughtBackOneKeyStopsItAgain) {
  Start(true);
  FeedAndCheck(Pattern(20000, 3));
  StopFromTheKeyboard();
  job_->Foreground();  // "fg"
  job_->Signal(SIGCONT);
  ASSERT_TRUE(job_->WaitCanonical(false));
  FeedAndCheck(Pattern(20000, 4));
  job_->Type("q");
  ExpectCleanEnd();
}

TEST_F(JobControl, StartedInTheBackgroundAndBroughtForwardOneKeyStopsIt) {
  Start(false);
  FeedAndCheck(Pattern(20000, 5));
  EXPECT_TRUE(Canonical(job_->terminal()));
  job_->Type("ls\n");
  FeedAndCheck(Pattern(20000, 6));
  job_->Foreground();  // "fg"
  job_->Signal(SIGCONT);
  ASSERT_TRUE(job_->WaitCanonical(false));
  job_->Type("q");
  ExpectCleanEnd();
}

TEST(Console, AReaderThatGoesAwayNeverEndsTheCapture) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  program.CloseOutput();
  // Each step after the first rotates: a console line each, written to a
  // closed pipe.
  const Bytes data = Pattern(20 * 1000, 7);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  int pieces = 0;
  EXPECT_EQ(DescribeDifference(
                data, CapturedStream(dir.path(), "dm_log", "bin", &pieces)),
            "");
  EXPECT_EQ(pieces, 19);
}

TEST(Console, AStalledConsoleNeverStopsTheCapture) {
  TempDir dir;
  PtyPair modem;
  Launch launch;
  launch.console_stalled = true;
  Program program({"-p", modem.slave_path(), "-mf", "1"}, dir.path(), launch);
  ASSERT_TRUE(modem.WaitRaw());
  // More rotation lines than the stalled pipe holds: each step must still
  // be read at once.
  const Bytes data = Pattern(400 * 1000, 8);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.ResumeOutput();
  std::string arrows;
  for (int n = 0; n < 399; ++n) {
    char line[64];
    snprintf(line, sizeof(line), "dm_log.bin -> dm_log_%02d.bin\n", n);
    arrows += line;
  }
  ASSERT_TRUE(program.WaitForOutput(arrows)) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(),
            kBanner +
                "Set 1K bytes as the desired size for splitting the log "
                "file.\n" +
                Announce("dm_log.bin") + arrows + Total(data.size()));
  EXPECT_EQ(
      DescribeDifference(data, CapturedStream(dir.path(), "dm_log", "bin")),
      "");
}

// Captures 30000 bytes with the given standard input, then stops the
// program with stop; the input must not have ended the capture before.
void CaptureUntilStopped(const Launch& launch, unsigned seed,
                         const std::function<void(const Program&)>& stop) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path()}, dir.path(), launch);
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(30000, seed);
  ASSERT_EQ(modem.Offer(data, 5000), data.size());
  ASSERT_TRUE(modem.WaitDrained());
  stop(program);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(),
            kBanner + Announce("dm_log.bin") + Total(data.size()));
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
            "");
}

TEST(Keys, WhatWasTypedAheadOnTheTerminalIsLeftToTheShell) {
  Launch launch;
  launch.stdin_kind = StdinKind::kPty;
  launch.type_ahead = "ls\n\n";
  CaptureUntilStopped(launch, 9,
                      [](const Program& program) { program.Type("q"); });
}

TEST(Keys, AFileOnStandardInputIsNotAKeyboard) {
  Launch launch;
  launch.stdin_kind = StdinKind::kFile;
  launch.stdin_text = "/dev/ttyACM2\n/dev/ttyACM3\n";
  CaptureUntilStopped(launch, 10,
                      [](const Program& program) { program.Signal(SIGTERM); });
}

TEST(Flush, ATrickleReachesTheDiskWithinAboutASecond) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path()}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  // 40 bytes every 200 ms: never a quiet second.
  const Bytes first = Pattern(40, 11);
  modem.Write(first);
  bool on_disk = false;
  for (int i = 0; i < 25 && !on_disk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    on_disk = ReadFileBytes(dir.File("dm_log.bin")).size() >= first.size();
    if (!on_disk) modem.Write(Pattern(40, 12 + static_cast<unsigned>(i)));
  }
  EXPECT_TRUE(on_disk);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
