#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "diagtap.h"
#include "folder/logfile.h"
#include "harness.h"
#include "in_child.h"
#include "port/lineerrors.h"
#include "runevents.h"
#include "wraps.h"

namespace {

// Fills a non-blocking descriptor until it takes nothing more.
void FillUp(int fd) {
  const Bytes block(65536, 0x55);
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
}

void SetNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  ASSERT_EQ(fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK),
            0);
}

class PortExchange : public ::testing::Test {
 protected:
  std::string Send(int fd, const Bytes& data) {
    return CaptureStdout([&] { SendToDiagPort(fd, data.data(), data.size()); });
  }

  // A log in a temporary directory, as the capture run leaves it at start.
  void OpenLog(const std::string& dir, size_t split) {
    ASSERT_TRUE(CopyBounded(gLogOutputFile, (dir + "/dm_log.bin").c_str()));
    SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
    gLimitedLogFileSize = split;
    gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
    ASSERT_NE(gLogOutputFileHandle, nullptr);
    dir_ = dir;
  }
  std::string Active() const { return dir_ + "/dm_log.bin"; }
  std::string Piece(int n) const {
    char name[32];
    snprintf(name, sizeof(name), "/dm_log_%02d.bin", n);
    return dir_ + name;
  }
  // Puts bytes on a pipe and lets the one-shot read take them.
  std::string ReadChunk(const Bytes& chunk) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], chunk.data(), chunk.size()),
              static_cast<ssize_t>(chunk.size()));
    const std::string printed = CaptureStdout([&] { ReadFromDiagPort(p[0]); });
    close(p[0]);
    close(p[1]);
    return printed;
  }

  std::string dir_;
};

TEST_IN_CHILD_F(PortExchange, ABusyPortGivesUpAfterTheRetryLimit) {
  const struct {
    unsigned limit;
    unsigned attempts;
  } rows[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {500, 500}};
  // The last row is the default limit.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    FillUp(sv[0]);
    ResetPauses();
    gTotalSent = 0;
    gnPortWriteRetries = row.limit;
    EXPECT_EQ(Send(sv[0], Pattern(100)), ">>(w1) 0/100\n");
    // Every busy attempt is followed by a pause, the last one included.
    EXPECT_EQ(static_cast<unsigned>(gPauseCount), row.attempts);
    EXPECT_EQ(gPausedMicroseconds, 1000ull * row.attempts);
    EXPECT_EQ(gTotalSent, 1u);
    EXPECT_EQ(gTotalReceiveBytes, 0u);
    close(sv[0]);
    close(sv[1]);
  }
}

TEST_IN_CHILD_F(PortExchange, AnotherErrorIsReportedWithoutRetry) {
  // A number far above any descriptor the test opens stays closed.
  const int closed_fd = 900;
  ASSERT_EQ(fcntl(closed_fd, F_GETFD), -1);
  gTotalSent = 41;
  EXPECT_EQ(Send(closed_fd, Pattern(10)),
            "Error writing to port: 9 (Bad file descriptor) \n>>(w42) 0/10\n");
  EXPECT_EQ(gPauseCount, 0);
  EXPECT_EQ(gTotalSent, 42u);
}

TEST_IN_CHILD_F(PortExchange, AShortWriteIsReportedAndNotRepeated) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SetNonBlocking(p[1], true);
  FillUp(p[1]);
  // Make room for part of the buffer only.
  Bytes sink(8192);
  ASSERT_EQ(read(p[0], sink.data(), sink.size()), 8192);
  const std::string printed = Send(p[1], Pattern(1 << 20));
  long written = -1, asked = -1, call = -1;
  ASSERT_EQ(
      sscanf(printed.c_str(), ">>(w%ld) %ld/%ld\n", &call, &written, &asked), 3)
      << printed;
  EXPECT_EQ(call, 1);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 1 << 20);
  EXPECT_EQ(asked, 1 << 20);
  EXPECT_EQ(gPauseCount, 0);
  close(p[0]);
  close(p[1]);
}

TEST_IN_CHILD_F(PortExchange, AnEmptyBufferIsCountedAndFollowedByTheRead) {
  TempDir tmp;
  OpenLog(tmp.path(), 1024);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  const Bytes reply = Pattern(300);
  ASSERT_EQ(write(sv[1], reply.data(), reply.size()), 300);
  EXPECT_EQ(Send(sv[0], Bytes{}), "");
  EXPECT_EQ(gTotalSent, 1u);
  // The read that follows every call took the modem's reply.
  EXPECT_EQ(gTotalReceiveBytes, 300u);
  EXPECT_EQ(gLogRecordLength, 300u);
  ASSERT_TRUE(CloseLogOutputFile());
  EXPECT_EQ(ReadFileBytes(Active()), reply);
  close(sv[0]);
  close(sv[1]);
}

extern "C" void IgnoreSignal(int) {}

// The modem end of the pipe in AnInterruptedWriteIsPausedAndRetried.
int gModemFd = -1;

TEST_IN_CHILD_F(PortExchange, AnInterruptedWriteIsPausedAndRetried) {
  struct sigaction action = {};
  action.sa_handler =
      IgnoreSignal;  // no SA_RESTART: the write fails with EINTR
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SetNonBlocking(p[1], true);
  FillUp(p[1]);
  SetNonBlocking(p[1], false);
  SetNonBlocking(p[0], true);

  // A timer interrupts the blocked write until its pause shows; the modem
  // then stops the timer and makes room. All on one thread: under
  // qemu-i386 a thread that takes a signal comes back with the thread
  // pointer of the thread started last, which a second thread would break.
  gModemFd = p[0];
  gOnPause = [] {
    const itimerval stop = {};
    (void)setitimer(ITIMER_REAL, &stop, nullptr);
    unsigned char sink[65536];
    while (read(gModemFd, sink, sizeof(sink)) > 0) {
    }
  };
  const itimerval tick = {{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
  EXPECT_EQ(Send(p[1], Pattern(100)), "");
  const itimerval stop = {};
  setitimer(ITIMER_REAL, &stop, nullptr);
  EXPECT_EQ(gPauseCount, 1);
  EXPECT_EQ(gTotalSent, 1u);
  close(p[0]);
  close(p[1]);
  sigaction(SIGALRM, &old, nullptr);
}

TEST_IN_CHILD_F(PortExchange, NothingWaitingChangesNothing) {
  TempDir tmp;
  OpenLog(tmp.path(), 1024);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SetNonBlocking(p[0], true);
  EXPECT_EQ(CaptureStdout([&] { ReadFromDiagPort(p[0]); }), "");
  EXPECT_EQ(gTotalReceiveBytes, 0u);
  EXPECT_EQ(gLogRecordLength, 0u);
  EXPECT_EQ(gLogFileNumber, 0);
  close(p[0]);
  close(p[1]);
}

TEST_IN_CHILD_F(PortExchange, TheReadRotatesOnlyPastTheSplitSize) {
  const struct {
    size_t second_chunk;
    bool rotates;
  } rows[] = {{600, false}, {601, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.second_chunk);
    RunInChild([&] {
      TempDir tmp;
      OpenLog(tmp.path(), 1000);
      const Bytes first = Pattern(400, 1);
      const Bytes second = Pattern(row.second_chunk, 2);
      EXPECT_EQ(ReadChunk(first), "");
      const std::string printed = ReadChunk(second);
      EXPECT_EQ(gTotalReceiveBytes, 400 + row.second_chunk);
      ASSERT_TRUE(CloseLogOutputFile());
      if (row.rotates) {
        EXPECT_EQ(printed, Active() + " -> " + Piece(0) + "\n");
        EXPECT_EQ(gLogFileNumber, 1);
        EXPECT_EQ(gLogRecordLength, row.second_chunk);
        EXPECT_EQ(ReadFileBytes(Piece(0)), first);
        EXPECT_EQ(ReadFileBytes(Active()), second);
      } else {
        EXPECT_EQ(printed, "");
        EXPECT_EQ(gLogFileNumber, 0);
        EXPECT_EQ(gLogRecordLength, 1000u);
        EXPECT_FALSE(FileExists(Piece(0)));
      }
    });
  }
}

TEST_IN_CHILD_F(PortExchange, TheCaptureLoopRotatesToTheNextNumber) {
  TempDir tmp;
  OpenLog(tmp.path(), 500);
  const Bytes a = Pattern(400, 1), b = Pattern(400, 2), c = Pattern(400, 3);
  EXPECT_EQ(ReadChunk(a), "");
  EXPECT_EQ(ReadChunk(b), Active() + " -> " + Piece(0) + "\n");
  std::string printed = CaptureStdout([&] {
    EXPECT_EQ(RecordChunk(c.data(), c.size(), RotationStyle::kCaptureLoop),
              RecordResult::kRecorded);
  });
  EXPECT_EQ(printed, Active() + " -> " + Piece(1) + "\n");
  ASSERT_TRUE(CloseLogOutputFile());
  EXPECT_EQ(ReadFileBytes(Piece(0)), a);
  EXPECT_EQ(ReadFileBytes(Piece(1)), b);
  EXPECT_EQ(ReadFileBytes(Active()), c);
}

TEST_IN_CHILD_F(PortExchange,
                AFailedReopenDropsTheChunkUntilTheLogCanBeOpened) {
  // Three inodes: the root, a filler and the active file.
  SmallFs fs("size=1m,nr_inodes=3");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  WriteFileBytes(fs.File("filler"), Bytes{1});
  OpenLog(fs.path(), 500);
  const Bytes a = Pattern(400, 1), b = Pattern(400, 2), c = Pattern(400, 3);
  EXPECT_EQ(ReadChunk(a), "");
  EXPECT_EQ(ReadChunk(b),
            "Failed to open log output file: " + Active() + " \n");
  // Counted as received, in no file; the counters did not move.
  EXPECT_EQ(gTotalReceiveBytes, 800u);
  EXPECT_EQ(gLogFileNumber, 0);
  EXPECT_EQ(gLogRecordLength, 400u);
  EXPECT_EQ(gLogOutputFileHandle, nullptr);
  EXPECT_EQ(ReadFileBytes(Piece(0)), a);
  // Still no room: the next chunk is dropped the same way.
  EXPECT_EQ(ReadChunk(c),
            "Failed to open log output file: " + Active() + " \n");
  // With room again the log comes back, and the piece already made under
  // number 0 is never overwritten.
  ASSERT_EQ(unlink(fs.File("filler").c_str()), 0);
  EXPECT_EQ(ReadChunk(c), "");
  EXPECT_EQ(gLogFileNumber, 1);
  EXPECT_EQ(gLogRecordLength, 400u);
  ASSERT_TRUE(CloseLogOutputFile());
  EXPECT_TRUE(LogDataLost());
  EXPECT_EQ(ReadFileBytes(Piece(0)), a);
  EXPECT_EQ(ReadFileBytes(Active()), c);
}

TEST(LineErrors, AreCountedFromThePortsOpenNotSinceTheDriverStarted) {
  // The driver counted errors long before this capture opened the port,
  // and counters that passed the top of an int wrap as the driver's do.
  serial_icounter_struct counts = {};
  counts.overrun = 7;
  counts.frame = 3;
  counts.brk = 2147483647;
  gLineCounts = &counts;
  const int port = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(port, 0);
  LineErrorsOpened(port);
  counts.overrun = 9;
  counts.parity = 1;
  counts.brk = -2147483647 - 1;
  const LineErrors errors = LineErrorsNow(port);
  gLineCounts = nullptr;
  close(port);
  EXPECT_TRUE(errors.Known);
  EXPECT_EQ(errors.Overrun, 2);
  EXPECT_EQ(errors.BufOverrun, 0);
  EXPECT_EQ(errors.Frame, 0);
  EXPECT_EQ(errors.Parity, 1);
  EXPECT_EQ(errors.Brk, 1);
}

}  // namespace
