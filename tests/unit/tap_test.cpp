// The live tap's clients through a real socket: when a client is taken and
// what is told of it.
#include "tap.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "piece_events.h"
#include "runevents.h"
#include "wraps.h"

namespace {

// The tap's events, as "event client sent unsent clients".
class TapEvents final : public PieceEvents {
 public:
  void PieceClosed(const ClosedPiece& /*Piece*/) override {}
  void TapClient(const char* What, int Client, uint64_t Sent, uint64_t Unsent,
                 int Clients) override {
    told.push_back(std::string(What) + " " + std::to_string(Client) + " " +
                   std::to_string(Sent) + " " + std::to_string(Unsent) + " " +
                   std::to_string(Clients));
  }
  void TapRefused(uint64_t Count, int Clients) override {
    told.push_back("refused " + std::to_string(Count) + " " +
                   std::to_string(Clients));
  }
  std::vector<std::string> told;
};

// A connection the tap has not taken yet: it waits in the listen queue.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  EXPECT_EQ(
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
      0);
  return fd;
}

Bytes ReadSome(int fd, size_t n) {
  Bytes got;
  while (got.size() < n) {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 5000) <= 0) break;
    unsigned char buf[8192];
    const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clock that moves only when a test moves it: what counts within a
    // second never depends on how fast the machine is.
    gMonotonicMs = 1000000;
    ASSERT_TRUE(CopyBounded(options_.TapPath, tmp_.File("tap.sock").c_str()));
    tap_ = std::make_unique<Tap>(options_);
    ASSERT_TRUE(tap_->Open());
  }
  void TearDown() override { gMonotonicMs = -1; }
  TempDir tmp_;
  Settings options_;
  std::unique_ptr<Tap> tap_;
  TapEvents events_;
};

// A client that connected before the capture's first read (while -w
// waited for the port) is taken before that read goes out, and gets it.
TEST_F(TapTest, AClientWaitingBeforeTheFirstReadGetsIt) {
  const int client = Connect(options_.TapPath);
  const Bytes first = Pattern(4095, 1);
  const std::string printed = CaptureStdout([&] {
    tap_->Send(first.data(), first.size(), events_);
    // As before the capture waits for the port again.
    tap_->SendWaiting(events_);
  });
  EXPECT_EQ(printed, "Tap client 1 connected \n");
  EXPECT_EQ(DescribeDifference(first, ReadSome(client, first.size())), "");
  (void)CaptureStdout([&] { tap_->Finish(events_); });
  EXPECT_EQ(events_.told, (std::vector<std::string>{"connected 1 0 0 1",
                                                    "closed 1 4095 0 0"}));
  close(client);
}

// A client past the most at once is refused and recorded at once; those
// refused within a second of that record are counted in one record (a
// client connecting again and again cannot grow the journal), at the end
// at the latest.
TEST_F(TapTest, RefusedClientsAreRecordedOnceASecondWithACount) {
  std::vector<int> clients;
  // No more at once than the listen queue holds: a connect past it waits.
  for (int k = 0; k <= kMaxTapClients; ++k) {
    clients.push_back(Connect(options_.TapPath));
  }
  const std::string printed = CaptureStdout([&] { tap_->Poll(events_); });
  EXPECT_NE(printed.find("Tap client refused: 8 clients already \n"),
            std::string::npos)
      << printed;
  ASSERT_EQ(events_.told.size(), static_cast<size_t>(kMaxTapClients) + 1);
  EXPECT_EQ(events_.told.back(), "refused 1 8");
  for (int k = 0; k < 4; ++k) clients.push_back(Connect(options_.TapPath));
  (void)CaptureStdout([&] { tap_->Poll(events_); });
  (void)CaptureStdout([&] { tap_->Finish(events_); });
  EXPECT_EQ(events_.told.back(), "refused 4 0");
  EXPECT_EQ(std::count_if(events_.told.begin(), events_.told.end(),
                          [](const std::string& each) {
                            return each.rfind("refused", 0) == 0;
                          }),
            2);
  for (const int fd : clients) close(fd);
}

// A client that connects again and again is taken eight times a second
// at most: neither the journal nor the capture's time is its to fill.
TEST_F(TapTest, MoreThanEightConnectionsASecondAreRefused) {
  for (int k = 0; k < kMaxTapClients; ++k) {
    const int fd = Connect(options_.TapPath);
    (void)CaptureStdout([&] { tap_->Poll(events_); });
    close(fd);
    (void)CaptureStdout([&] { tap_->Poll(events_); });
  }
  ASSERT_EQ(events_.told.size(), 2u * kMaxTapClients);
  EXPECT_EQ(events_.told.back(), "left 8 0 0 0");
  const int ninth = Connect(options_.TapPath);
  const std::string printed = CaptureStdout([&] { tap_->Poll(events_); });
  EXPECT_EQ(printed, "Tap client refused: more than 8 connections a second \n");
  EXPECT_EQ(events_.told.back(), "refused 1 0");
  close(ninth);
  // A second later it is taken again.
  gMonotonicMs += 1000;
  const int later = Connect(options_.TapPath);
  (void)CaptureStdout([&] { tap_->Poll(events_); });
  EXPECT_EQ(events_.told.back(), "connected 9 0 0 1");
  (void)CaptureStdout([&] { tap_->Finish(events_); });
  close(later);
}

}  // namespace
