// What the log and the port may be: a second capture beside a running one,
// a device or a pipe as the log, the port as its own log, a name whose
// numbered pieces cannot exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

TEST(LogTarget, ASecondCaptureBesideARunningOneHarmsNothing) {
  TempDir dir;
  PtyPair modem, other_modem;
  Program first({"-p", modem.slave_path()}, dir.path());
  ASSERT_TRUE(first.WaitForOutput(kReady)) << first.output();
  const Bytes part1 = Pattern(40000, 1);
  modem.Write(part1);
  ASSERT_TRUE(modem.WaitDrained());

  // The same port into another folder: refused by the port's lock, and the
  // running capture's port is left alone.
  TempDir other_dir;
  Program same_port({"-p", modem.slave_path()}, other_dir.path());
  EXPECT_EQ(same_port.Wait(), 253);
  // The same port into the same log: the log's lock is taken first, before
  // the port is touched.
  Program same_both({"-p", modem.slave_path()}, dir.path());
  EXPECT_EQ(same_both.Wait(), 254);
  EXPECT_EQ(same_both.output(),
            kBanner + "Log file dm_log.bin is in use by another capture \n");
  // Another port into the same log: refused by the log's lock.
  Program same_log({"-p", other_modem.slave_path()}, dir.path());
  EXPECT_EQ(same_log.Wait(), 254);
  EXPECT_EQ(same_log.output(),
            kBanner + "Log file dm_log.bin is in use by another capture \n");

  const Bytes part2 = Pattern(40000, 2);
  modem.Write(part2);
  ASSERT_TRUE(modem.WaitDrained());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  Bytes fed(part1);
  fed.insert(fed.end(), part2.begin(), part2.end());
  EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(dir.File("dm_log.bin"))), "");
  EXPECT_EQ(first.output(),
            kBanner + Announce("dm_log.bin") + Total(fed.size()));
}

TEST(LogTarget, ADeviceIsWrittenAndNeverRotated) {
  TempDir dir;
  const std::string null_device = dir.File("null");
  if (mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod of a device is not permitted here: "
                 << strerror(errno);
  }
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-o", "null", "-mf", "1"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  ASSERT_TRUE(FeedInSteps(modem, Pattern(6000, 3), 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(),
            kBanner +
                "Set 1K bytes as the desired size for splitting the log "
                "file.\n" +
                Announce("null") + Total(6000));
  struct stat st;
  ASSERT_EQ(stat(null_device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_FALSE(FileExists(dir.File("null_00.")));
}

TEST(LogTarget, AFifoGivesALiveStreamAndIsNeverReplaced) {
  TempDir dir;
  const std::string fifo = dir.File("live");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoReader decoder(fifo);
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-o", "live", "-mf", "1"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(8000, 4);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(DescribeDifference(data, decoder.Finish()), "");
  EXPECT_EQ(program.output().find(" -> "), std::string::npos)
      << program.output();
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(FileExists(dir.File("live_00.")));
}

TEST(LogTarget, ThePortIsNeverItsOwnLog) {
  TempDir dir;
  PtyPair modem;
  // Raw, as a modem's port is: no echo of its own to mistake for the
  // program's writes.
  termios raw;
  ASSERT_EQ(tcgetattr(modem.slave(), &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(modem.slave(), TCSANOW, &raw), 0);
  const std::string link = dir.File("ttyACM0");
  ASSERT_EQ(symlink(modem.slave_path().c_str(), link.c_str()), 0);
  const struct {
    std::string port;
    std::string log;
  } rows[] = {{modem.slave_path(), modem.slave_path()},
              {link, modem.slave_path()},
              {modem.slave_path(), "ttyACM0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.port + " into " + row.log);
    Program program({"-p", row.port, "-o", row.log}, dir.path());
    modem.Write(Pattern(100, 5));
    EXPECT_EQ(program.Wait(), 252);
    EXPECT_EQ(program.output(), kBanner + "Incorrect path setting: " + row.log +
                                    " \nInvalid Parameter\n");
    // Nothing was written back into the modem, and its bytes are unread.
    EXPECT_EQ(PtyPair::Queued(modem.master()), 0);
    EXPECT_EQ(PtyPair::Queued(modem.slave()), 100);
    tcflush(modem.slave(), TCIFLUSH);
  }
}

TEST(LogTarget, ANameWhoseNumberedPiecesCannotExistIsRefused) {
  TempDir dir;
  PtyPair modem;
  const long name_max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  const size_t max = static_cast<size_t>(name_max);
  const struct {
    std::string name;
    bool taken;
  } rows[] = {
      // The active file fits; "_2147483647" more does not.
      {std::string(max - 4, 'x') + ".bin", false},
      {std::string(max - 14, 'x') + ".bin", false},
      // Just room for the widest number.
      {std::string(max - 15, 'x') + ".bin", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.size());
    Program program({"-p", modem.slave_path(), "-o", row.name}, dir.path());
    if (row.taken) {
      ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
      program.Signal(SIGTERM);
      EXPECT_EQ(program.Wait(), 0);
    } else {
      EXPECT_EQ(program.Wait(), 252);
      EXPECT_EQ(program.output(), kBanner + "Incorrect path setting: " +
                                      row.name + " \nInvalid Parameter\n");
      EXPECT_FALSE(FileExists(dir.File(row.name)));
    }
  }
}

}  // namespace
