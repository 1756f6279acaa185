// The request file: checked before the port, sent in pieces through the
// port exchange, the modem's answers recorded in order.
#include "port/request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diagtap.h"
#include "folder/logfile.h"
#include "harness.h"
#include "in_child.h"
#include "wraps.h"

namespace {

// A port whose writes and reads keep their boundaries (a seqpacket socket
// pair), so that the test sees every piece as the program sent it and
// every one-shot read takes exactly one answer.
class Rig {
 public:
  Rig() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, port_), 0);
    EXPECT_TRUE(CopyBounded(gLogOutputFile, dir_.File("dm_log.bin").c_str()));
    SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
    gLogOutputFileHandle = fopen(gLogOutputFile, "wb");
    EXPECT_NE(gLogOutputFileHandle, nullptr);
    ResetPauses();
  }
  ~Rig() {
    close(port_[0]);
    close(port_[1]);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // Writes the request file and opens it as the start-up does.
  void Prepare(const Bytes& requests) {
    WriteFileBytes(dir_.File("req.bin"), requests);
    request_path_ = dir_.File("req.bin");
    ASSERT_EQ(CaptureStdout(
                  [&] { EXPECT_TRUE(OpenRequestFile(request_path_.c_str())); }),
              "");
  }
  std::string Send(bool (*stop)() = [] { return false; }) {
    return CaptureStdout([&] { sent_ok_ = SendRequestFile(port_[0], stop); });
  }
  std::string SentLine(size_t sent, size_t total) const {
    return "Sent " + std::to_string(sent) + " of " + std::to_string(total) +
           " bytes of " + dir_.File("req.bin") + " to the Diag port \n";
  }
  // Every piece the modem's end received, in order.
  std::vector<Bytes> Pieces() const {
    std::vector<Bytes> pieces;
    Bytes buf(65536);
    for (;;) {
      const ssize_t n = read(port_[1], buf.data(), buf.size());
      if (n < 0) break;
      pieces.emplace_back(buf.begin(), buf.begin() + n);
    }
    return pieces;
  }
  Bytes Log() {
    EXPECT_TRUE(CloseLogOutputFile());
    return ReadFileBytes(dir_.File("dm_log.bin"));
  }

  TempDir dir_;
  int port_[2] = {-1, -1};
  bool sent_ok_ = false;
  // The request file's name, alive until the sending ends.
  std::string request_path_;
};

class RequestFile : public ::testing::Test, public Rig {};

TEST_IN_CHILD_F(RequestFile, NothingToSendWithoutAFile) {
  EXPECT_EQ(CaptureStdout([] { EXPECT_TRUE(OpenRequestFile("")); }), "");
  EXPECT_EQ(Send(), "");
  EXPECT_TRUE(sent_ok_);
  EXPECT_EQ(gTotalSent, 0u);
  EXPECT_TRUE(Pieces().empty());
}

TEST_IN_CHILD_F(RequestFile, AFileThatCannotBeReadIsRefused) {
  ASSERT_EQ(mkdir(dir_.File("adir").c_str(), 0700), 0);
  const struct {
    std::string name;
    std::string printed;
  } rows[] = {
      {dir_.File("missing.bin"), "No such file or directory"},
      {dir_.File("adir"), "Is a directory"},
      {dir_.File("missing/req.bin"), "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool opened = true;
    EXPECT_EQ(
        CaptureStdout([&] { opened = OpenRequestFile(row.name.c_str()); }),
        "Failed to open request file: " + row.name + ": " + row.printed +
            " \n");
    EXPECT_FALSE(opened);
  }
}

TEST_IN_CHILD_F(RequestFile, ALogThatFailsWhileSendingEndsTheRun) {
  // The answers go to a full disk: the run must not go on to a capture
  // that would look whole.
  const Bytes requests = Pattern(1200, 9);
  Prepare(requests);
  const Bytes answer = Pattern(20, 1);
  ASSERT_EQ(write(port_[1], answer.data(), answer.size()),
            static_cast<ssize_t>(answer.size()));
  ASSERT_EQ(fclose(gLogOutputFileHandle), 0);
  gLogOutputFileHandle = fopen("/dev/full", "wb");
  ASSERT_NE(gLogOutputFileHandle, nullptr);
  ASSERT_EQ(setvbuf(gLogOutputFileHandle, nullptr, _IONBF, 0), 0);
  EXPECT_EQ(Send(), std::string("Failed to write log output file: ") +
                        gLogOutputFile + ": No space left on device \n" +
                        SentLine(1200, 1200));
  EXPECT_FALSE(sent_ok_);
}

TEST(RequestFile, IsSentInPiecesEachFollowedByItsRead) {
  const size_t sizes[] = {0, 1, 511, 512, 513, 1500, 4096};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    RunInChild([size] {
      Rig rig;
      const Bytes requests = Pattern(size, 7);
      rig.Prepare(requests);
      // One answer waits for each piece's read, each a different size.
      const size_t count = (size + 511) / 512;
      Bytes answers;
      for (size_t k = 0; k < count; ++k) {
        const Bytes answer = Pattern(10 + k * 3, static_cast<unsigned>(k));
        ASSERT_EQ(write(rig.port_[1], answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
        answers.insert(answers.end(), answer.begin(), answer.end());
      }
      EXPECT_EQ(rig.Send(), rig.SentLine(size, size));
      EXPECT_TRUE(rig.sent_ok_);
      EXPECT_EQ(gTotalSent, count);
      const std::vector<Bytes> pieces = rig.Pieces();
      ASSERT_EQ(pieces.size(), count);
      Bytes received;
      for (const Bytes& piece : pieces) {
        EXPECT_LE(piece.size(), 512u);
        received.insert(received.end(), piece.begin(), piece.end());
      }
      EXPECT_EQ(DescribeDifference(requests, received), "");
      // Every answer recorded, in order, and counted.
      EXPECT_EQ(DescribeDifference(answers, rig.Log()), "");
      EXPECT_EQ(gTotalReceiveBytes, answers.size());
      EXPECT_EQ(gPauseCount, 0);
    });
  }
}

// The modem's end, drained at a chosen pause.
int gModemEnd = -1;
int gDrainAtPause = 0;

TEST_IN_CHILD_F(RequestFile, APieceThePortRefusesIsReportedAndTheRestSent) {
  const Bytes requests = Pattern(1200, 3);
  Prepare(requests);
  // Full: the modem stopped taking bytes. It takes them again at the
  // third pause, the last of the first piece's retries.
  const Bytes filler(512, 0xEE);
  while (write(port_[0], filler.data(), filler.size()) > 0) {
  }
  gnPortWriteRetries = 3;
  gModemEnd = port_[1];
  gDrainAtPause = 3;
  gOnPause = [] {
    if (gPauseCount != gDrainAtPause) return;
    Bytes sink(65536);
    while (read(gModemEnd, sink.data(), sink.size()) > 0) {
    }
  };
  EXPECT_EQ(Send(), ">>(w1) 0/512\n" + SentLine(688, 1200));
  EXPECT_EQ(gPauseCount, 3);
  EXPECT_EQ(gTotalSent, 3u);
  // The refused piece is dropped whole; the next ones follow it.
  Bytes received;
  for (const Bytes& piece : Pieces()) {
    received.insert(received.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(DescribeDifference(Bytes(requests.begin() + 512, requests.end()),
                               received),
            "");
}

TEST_IN_CHILD_F(RequestFile, AModemThatNeverTakesABytesGetsEveryPieceReported) {
  Prepare(Pattern(1200, 4));
  const Bytes filler(512, 0xEE);
  while (write(port_[0], filler.data(), filler.size()) > 0) {
  }
  gnPortWriteRetries = 2;
  EXPECT_EQ(Send(),
            ">>(w1) 0/512\n>>(w2) 0/512\n>>(w3) 0/176\n" + SentLine(0, 1200));
  EXPECT_EQ(gPauseCount, 6);
}

int gStopCalls = 0;

TEST_IN_CHILD_F(RequestFile, AStopRequestEndsTheSending) {
  Prepare(Pattern(1500, 5));
  // Stop after two pieces.
  EXPECT_EQ(Send([] { return ++gStopCalls > 2; }), SentLine(1024, 1500));
  EXPECT_EQ(gTotalSent, 2u);
  EXPECT_EQ(Pieces().size(), 2u);
}

TEST_IN_CHILD_F(RequestFile, AReadErrorEndsTheSendingWithItsMessage) {
  Prepare(Pattern(1500, 6));
  gFailingReads = 1;
  gReadErrno = EIO;
  EXPECT_EQ(Send(), "Failed to read request file: " + dir_.File("req.bin") +
                        ": Input/output error \n" + SentLine(0, 1500));
  EXPECT_EQ(gTotalSent, 0u);
}

}  // namespace
