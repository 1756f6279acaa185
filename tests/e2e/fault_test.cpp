// Captures through the events that go wrong in the field: the modem going
// away and coming back, a full disk, a rename that fails, a storm of
// signals, a second capture of the same port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

TEST(Faults, AModemUnpluggedAndReplugged) {
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();

  Bytes fed = Pattern(300000, 1);
  modem->Write(fed);
  ASSERT_TRUE(modem->WaitDrained());
  // Unplug: the link goes, and the device node disappears with the last
  // descriptor on it. Left in place, the link would lead to whichever pty
  // next gets that number, another test's under ctest -j.
  const std::string was = DeviceText(modem->slave_path());
  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  const std::string lost =
      "Diag port " + port + " lost, waiting for it to return \n";
  ASSERT_TRUE(program.WaitForOutput(lost)) << program.output();
  const double before = ProcessCpuSeconds(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Waiting for the port costs next to nothing; a spinning loop burns it all.
  EXPECT_LT(ProcessCpuSeconds(program.pid()) - before, 0.3);
  EXPECT_EQ(program.output(), kBanner + Announce("dm_log.bin") + lost);

  // Replug under a new node, found through the same path, out of step
  // with the second waited above: a wait that only looks every 200 ms
  // shows its delay in the figure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  modem = std::make_unique<PtyPair>();
  const auto replugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  // The reopen is seen as the line turning raw (to within 5 ms); a figure,
  // not a check.
  ASSERT_TRUE(modem->WaitRaw());
  printf("replug to reopen: %.1f ms\n",
         std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - replugged)
             .count());
  // Another pty, so another device.
  const std::string back =
      ReconnectedTo(port, DeviceText(modem->slave_path()), was);
  ASSERT_TRUE(program.WaitForOutput(back)) << program.output();
  const Bytes second = Pattern(200000, 2);
  modem->Write(second);
  ASSERT_TRUE(modem->WaitDrained());
  fed.insert(fed.end(), second.begin(), second.end());

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(),
            kBanner + Announce("dm_log.bin") + lost + back + Total(fed.size()));
  EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(dir.File("dm_log.bin"))), "");
}

TEST(Faults, BytesReadBeforeAnUnplugAreOnDiskWhenTheLossIsTold) {
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  // Less than the log stream's buffer, and unplugged at once, before the
  // one-second flush.
  const Bytes data = Pattern(3000, 9);
  modem->Write(data);
  ASSERT_TRUE(modem->WaitDrained());
  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput("lost, waiting for it to return \n"));
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
            "");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST(Faults, AStopRequestEndsTheWaitForAMissingPort) {
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port}, dir.path(), {StdinKind::kPipe});
  ASSERT_TRUE(program.WaitForOutput(kReady));
  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput("lost, waiting for it to return \n"));
  program.Type("q");
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output().substr(program.output().size() - Total(0).size()),
            Total(0));
}

TEST(Faults, TheLogIsFlushedWhenThePortFallsQuiet) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path()}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady));
  // Less than the log stream's buffer: without a flush nothing reaches the
  // file until the run ends.
  const Bytes data = Pattern(3000, 3);
  modem.Write(data);
  ASSERT_TRUE(modem.WaitDrained());
  bool flushed = false;
  for (int i = 0; i < 200 && !flushed; ++i) {
    flushed = ReadFileBytes(dir.File("dm_log.bin")) == data;
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(flushed);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST(Faults, ARenameThatFailsLosesNoByte) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("dm_log_00.bin").c_str(), 0755), 0);
  WriteFileBytes(dir.File("dm_log_00.bin/keep"), Bytes{1});
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady));
  const Bytes data = Pattern(5000, 4);
  for (size_t at = 0; at < data.size(); at += 1000) {
    modem.Write(Bytes(data.begin() + static_cast<long>(at),
                      data.begin() + static_cast<long>(at + 1000)));
    ASSERT_TRUE(modem.WaitDrained());
  }
  const std::string failed =
      "Failed to rename dm_log.bin to dm_log_00.bin: Is a directory \n";
  ASSERT_TRUE(program.WaitForOutput(failed)) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output().find(" -> "), std::string::npos);
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
            "");
}

TEST(Faults, AFullFilesystemEndsTheRunWithAClearMessage) {
  SmallFs fs("size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  PtyPair modem;
  const std::string log = fs.File("dm_log.bin");
  Program program({"-p", modem.slave_path(), "-o", log, "-mf", "16"},
                  fs.path());
  ASSERT_TRUE(program.WaitForOutput(kReady));
  // More than fits; the feed stops once the program has stopped reading.
  EXPECT_LT(modem.Offer(Pattern(256 << 10, 5)), size_t{256} << 10);
  EXPECT_EQ(program.Wait(), 254);
  EXPECT_NE(
      program.output().find("Failed to write log output file: " + log +
                            ": No space left on device \n\nTotal log size "),
      std::string::npos)
      << program.output();
}

TEST(Faults, ASignalStormKeepsEveryByteRead) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "64"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady));
  const Bytes data = Pattern(8 << 20, 6);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const int flags = fcntl(modem.master(), F_GETFL);
    fcntl(modem.master(), F_SETFL, flags | O_NONBLOCK);
    size_t at = 0;
    while (at < data.size() && !stop) {
      pollfd p = {modem.master(), POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = write(modem.master(), data.data() + at,
                              std::min<size_t>(65536, data.size() - at));
      if (n > 0) at += static_cast<size_t>(n);
    }
  });
  // Let some data flow, then fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int storm[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 600; ++i) program.Signal(storm[i % 3]);
  const int status = program.Wait();
  stop = true;
  feeder.join();
  EXPECT_EQ(status, 0);
  int pieces = 0;
  const Bytes captured = CapturedStream(dir.path(), "dm_log", "bin", &pieces);
  ASSERT_LE(captured.size(), data.size());
  EXPECT_EQ(DescribeDifference(
                Bytes(data.begin(),
                      data.begin() + static_cast<long>(captured.size())),
                captured),
            "");
  // The total counts what was read; all of it is in the files.
  const std::string out = program.output();
  EXPECT_EQ(out.substr(out.size() - Total(captured.size()).size()),
            Total(captured.size()));
}

TEST(Faults, ASecondCaptureOfThePortIsRefused) {
  TempDir first_dir, second_dir;
  PtyPair modem;
  Program first({"-p", modem.slave_path()}, first_dir.path());
  ASSERT_TRUE(first.WaitForOutput(kReady));
  const Bytes part1 = Pattern(50000, 7);
  modem.Write(part1);
  ASSERT_TRUE(modem.WaitDrained());

  Program second({"-p", modem.slave_path()}, second_dir.path());
  EXPECT_EQ(second.Wait(), 253);
  EXPECT_EQ(second.output(), kBanner + "Diag port " + modem.slave_path() +
                                 " is in use by another capture \n"
                                 "Failed to open Diag Modem port " +
                                 modem.slave_path() + " \n");

  const Bytes part2 = Pattern(50000, 8);
  modem.Write(part2);
  ASSERT_TRUE(modem.WaitDrained());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  Bytes fed(part1);
  fed.insert(fed.end(), part2.begin(), part2.end());
  EXPECT_EQ(
      DescribeDifference(fed, ReadFileBytes(first_dir.File("dm_log.bin"))), "");
  EXPECT_EQ(first.output(),
            kBanner + Announce("dm_log.bin") + Total(fed.size()));
}

}  // namespace
