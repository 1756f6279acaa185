// The live tap, the pieces closed on request, through the real program:
// clients of the tap socket read what the log is written, from their
// connect on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "harness.h"
#include "json_value.h"

namespace {

// A client of the tap socket.
class TapClient {
 public:
  explicit TapClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TapClient() { Close(); }
  TapClient(const TapClient&) = delete;
  TapClient& operator=(const TapClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Reads until n more bytes came, the stream ended or nothing came for
  // the timeout; what came.
  Bytes Read(size_t n, int timeout_ms = 20000) {
    Bytes got;
    while (got.size() < n && fd_ >= 0) {
      pollfd entry = {fd_, POLLIN, 0};
      if (poll(&entry, 1, timeout_ms) <= 0) break;
      unsigned char buf[65536];
      const size_t want = std::min(sizeof(buf), n - got.size());
      const ssize_t r = recv(fd_, buf, want, 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // Whether the program closed the stream, nothing more in it.
  bool AtEnd(int timeout_ms = 20000) {
    pollfd entry = {fd_, POLLIN, 0};
    unsigned char byte = 0;
    return poll(&entry, 1, timeout_ms) == 1 && recv(fd_, &byte, 1, 0) == 0;
  }
  void Send(const std::string& text) const {
    EXPECT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Says it will send nothing more, as `socat -u` does; still reads.
  void ShutWriting() const { EXPECT_EQ(shutdown(fd_, SHUT_WR), 0); }

 private:
  int fd_ = -1;
};

// Bytes of every value but the frame flag.
Bytes NoFlags(size_t n, unsigned seed) {
  Bytes out;
  for (const unsigned char c : Pattern(n + n / 128 + 16, seed)) {
    if (c != 0x7E && out.size() < n) out.push_back(c);
  }
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kFlag = {0x7E};

std::string Connected(int client) {
  return "Tap client " + std::to_string(client) + " connected \n";
}
std::string Left(int client, size_t bytes) {
  return "Tap client " + std::to_string(client) + " left after " +
         std::to_string(bytes) + " bytes \n";
}

// The tap's records of the journal, as "event client bytes clients".
std::vector<std::string> TapRecords(const std::string& journal) {
  std::vector<std::string> out;
  for (const JsonValue& r : OfType(ReadJournal(journal), "tap")) {
    out.push_back(r["event"].Str() + " " + r["client"].text + " " +
                  r["bytes"].text + " " + r["clients"].text);
  }
  return out;
}

std::string WithoutFrameLines(const std::string& out) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at + 1);
    if (line.find("frame") == std::string::npos &&
        line.find("Frames") == std::string::npos) {
      kept += line;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return kept;
}

// A client gets what the log gets from its connect on: with frames, from
// the next frame's start.
TEST(Tap, AClientGetsTheStreamFromItsConnectByteExact) {
  const Bytes half = NoFlags(3000, 1);
  const struct {
    const char* name;
    bool framed;
    Bytes before;    // fed before the client connects
    Bytes after;     // fed once it is connected
    size_t skipped;  // bytes of after the client does not get
  } rows[] = {
      {"without frames", false, Pattern(50000, 2), Pattern(70000, 3), 0},
      {"frames, connected within a frame", true,
       Join({NoFlags(900, 4), kFlag, half}),
       Join({NoFlags(500, 5), kFlag, NoFlags(40000, 6), kFlag}), 501},
      {"frames, connected between frames", true, Join({NoFlags(900, 7), kFlag}),
       Join({NoFlags(500, 8), kFlag, NoFlags(40000, 9), kFlag}), 0},
      // The capture's first bytes up to a flag are lead-in, no frame.
      {"frames, connected before the first byte",
       true,
       {},
       Join({NoFlags(500, 11), kFlag, NoFlags(40000, 12), kFlag}),
       501},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    PtyPair modem;
    const std::string sock = dir.File("tap.sock");
    const std::string journal = dir.File("j.jsonl");
    std::vector<std::string> args = {
        "-p", modem.slave_path(), "-tap", sock, "-j", journal};
    if (row.framed) args.insert(args.end(), {"-frame", "hdlc"});
    // Under the usual umask, which would take the group's write bit.
    const mode_t mask = umask(022);
    Program program(args, dir.path());
    (void)umask(mask);
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    struct stat node = {};
    ASSERT_EQ(lstat(sock.c_str(), &node), 0);
    EXPECT_TRUE(S_ISSOCK(node.st_mode));
    // The group may connect, whatever the umask.
    EXPECT_EQ(node.st_mode & 0777, 0660u);

    modem.Write(row.before);
    ASSERT_TRUE(modem.WaitDrained());
    TapClient first(sock);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(program.WaitForOutput(Connected(1))) << program.output();
    // What a client says is read and thrown away.
    first.Send("ignored by the capture");
    modem.Write(row.after);
    ASSERT_TRUE(modem.WaitDrained());
    const Bytes expected(row.after.begin() + static_cast<long>(row.skipped),
                         row.after.end());
    EXPECT_EQ(DescribeDifference(expected, first.Read(expected.size())), "");

    TapClient second(sock);
    ASSERT_TRUE(program.WaitForOutput(Connected(2))) << program.output();
    const Bytes more = Pattern(20000, 10);
    modem.Write(more);
    ASSERT_TRUE(modem.WaitDrained());
    EXPECT_EQ(DescribeDifference(more, first.Read(more.size())), "");
    EXPECT_EQ(DescribeDifference(more, second.Read(more.size())), "");
    first.Close();
    const size_t first_bytes = expected.size() + more.size();
    ASSERT_TRUE(program.WaitForOutput(Left(1, first_bytes)))
        << program.output();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_TRUE(second.AtEnd());
    const Bytes fed = Join({row.before, row.after, more});
    EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(dir.File("dm_log.bin"))),
              "");
    // The frames' own lines aside (random bytes fail their check).
    EXPECT_EQ(WithoutFrameLines(program.output()),
              kBanner + Announce("dm_log.bin") + Connected(1) + Connected(2) +
                  Left(1, first_bytes) + Total(fed.size()));
    // Removed at the end.
    EXPECT_FALSE(FileExists(sock));
    const std::vector<std::string> expected_records = {
        "connected 1 0 1", "connected 2 0 2",
        "left 1 " + std::to_string(first_bytes) + " 1",
        "closed 2 " + std::to_string(more.size()) + " 0"};
    EXPECT_EQ(TapRecords(journal), expected_records);
  }
}

// A client that will send nothing (its writing side shut, as a one-way
// relay does) has not left: it gets every byte until the end.
TEST(Tap, AClientThatShutItsWritingSideStillGetsEveryByte) {
  TempDir dir;
  PtyPair modem;
  const std::string sock = dir.File("tap.sock");
  Program program({"-p", modem.slave_path(), "-tap", sock}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  TapClient client(sock);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(program.WaitForOutput(Connected(1))) << program.output();
  client.ShutWriting();
  const Bytes data = Pattern(60000, 13);
  ASSERT_TRUE(FeedInSteps(modem, data, 20000));
  EXPECT_EQ(DescribeDifference(data, client.Read(data.size())), "");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(client.AtEnd());
  EXPECT_EQ(program.output().find(" left after "), std::string::npos)
      << program.output();
}

// With frames, the lead-in after the port's return is never a client's
// first bytes of a frame: a client at a frame's start when the port goes,
// or that connects while it is gone, begins after the first flag of the
// return; one within a frame gets the lead-in as the rest of the frame
// the loss cut short, one failed frame as in the capture's count.
TEST(Tap, WithFramesTheLeadInAfterAReturnIsNoClientsFrameStart) {
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  const std::string sock = dir.File("tap.sock");
  const std::string journal = dir.File("j.jsonl");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port, "-tap", sock, "-frame", "hdlc", "-j", journal},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  std::vector<std::unique_ptr<TapClient>> clients;
  std::vector<Bytes> expected;
  const auto connect = [&] {
    clients.push_back(std::make_unique<TapClient>(sock));
    expected.emplace_back();
    const int number = static_cast<int>(clients.size());
    ASSERT_TRUE(program.WaitForOutput(Connected(number))) << program.output();
  };
  const auto feed = [&](const Bytes& data) {
    modem->Write(data);
    ASSERT_TRUE(modem->WaitDrained());
  };
  // Each client from its first byte on, whose index is first.
  const auto expect = [&](size_t first, const Bytes& data) {
    for (size_t k = first; k < expected.size(); ++k) {
      expected[k].insert(expected[k].end(), data.begin(), data.end());
    }
  };
  int returns = 0;
  // Waits until the console has said text once for each return so far.
  const auto said_again = [&](const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string out = program.output();
      int seen = 0;
      for (size_t at = out.find(text); at != std::string::npos;
           at = out.find(text, at + 1)) {
        ++seen;
      }
      if (seen >= returns) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const auto lose_and_return = [&]() {
    ++returns;
    ASSERT_EQ(unlink(port.c_str()), 0);
    modem.reset();
    ASSERT_TRUE(said_again(" lost, waiting for it to return \n"))
        << program.output();
    connect();
    modem = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLink(port, modem->slave_path()));
    ASSERT_TRUE(said_again(" reconnected to another device: "))
        << program.output();
  };

  connect();  // before the first byte
  const Bytes frame1 = Join({NoFlags(200, 21), kFlag});
  feed(Join({NoFlags(300, 20), kFlag}));
  feed(frame1);
  expect(0, frame1);
  connect();  // between frames
  // Gone at a frame's end: the lead-in after the return is no frame.
  lose_and_return();
  const Bytes frame2 = Join({NoFlags(400, 23), kFlag});
  feed(Join({NoFlags(250, 22), kFlag}));
  feed(frame2);
  expect(0, frame2);
  // Gone within a frame: the clients within it get the lead-in after it,
  // one that connects while the port is gone the frame after the lead-in.
  const Bytes cut_short = NoFlags(150, 24);
  feed(cut_short);
  expect(0, cut_short);
  const size_t within = clients.size();
  lose_and_return();
  const Bytes lead_in = Join({NoFlags(120, 25), kFlag});
  const Bytes frame3 = Join({NoFlags(500, 26), kFlag});
  feed(lead_in);
  feed(frame3);
  ASSERT_EQ(expected.size(), within + 1);
  for (size_t k = 0; k < within; ++k) {
    expected[k].insert(expected[k].end(), lead_in.begin(), lead_in.end());
  }
  expect(0, frame3);
  for (size_t k = 0; k < clients.size(); ++k) {
    SCOPED_TRACE("client " + std::to_string(k + 1));
    EXPECT_EQ(
        DescribeDifference(expected[k], clients[k]->Read(expected[k].size())),
        "");
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  for (auto& client : clients) EXPECT_TRUE(client->AtEnd());
}

// At the end, what waits for a client that is behind goes out before its
// stream ends, within a bounded wait; what a client that takes nothing
// could not be sent is told on the console and in the journal.
TEST(Tap, AtTheEndAClientBehindGetsTheTailOrIsToldWhatItMissed) {
  const struct {
    const char* name;
    bool reads;  // the client reads once the capture is asked to stop
  } rows[] = {
      {"a client that reads gets every byte, then the end", true},
      {"a client that takes nothing", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    PtyPair modem;
    const std::string sock = dir.File("tap.sock");
    const std::string journal = dir.File("j.jsonl");
    Program program({"-p", modem.slave_path(), "-tap", sock, "-j", journal},
                    dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    TapClient client(sock);
    ASSERT_TRUE(program.WaitForOutput(Connected(1))) << program.output();
    // More than the socket takes, less than the drop limit: most of it
    // waits in the client's queue when the stop comes.
    const Bytes fed = Pattern(size_t{2} << 20, 30);
    modem.Write(fed);
    ASSERT_TRUE(modem.WaitDrained());
    program.Signal(SIGTERM);
    if (row.reads) {
      EXPECT_EQ(DescribeDifference(fed, client.Read(fed.size())), "");
      EXPECT_TRUE(client.AtEnd());
      EXPECT_EQ(program.Wait(), 0);
      EXPECT_EQ(program.output().find(" not sent"), std::string::npos)
          << program.output();
    } else {
      EXPECT_EQ(program.Wait(), 0);
    }
    const std::vector<JsonValue> closed = OfType(ReadJournal(journal), "tap");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1]["event"].Str(), "closed");
    const uint64_t sent = closed[1]["bytes"].U64();
    const uint64_t unsent = closed[1]["unsent"].U64();
    EXPECT_EQ(sent + unsent, fed.size());
    if (row.reads) {
      EXPECT_EQ(unsent, 0u);
      continue;
    }
    EXPECT_GT(unsent, 0u);
    EXPECT_NE(program.output().find(
                  "Tap client 1 closed after " + std::to_string(sent) +
                  " bytes, " + std::to_string(unsent) + " bytes not sent \n"),
              std::string::npos)
        << program.output();
    // What it was sent is the stream's start, then the end.
    const Bytes got = client.Read(fed.size());
    EXPECT_EQ(
        DescribeDifference(
            Bytes(fed.begin(), fed.begin() + static_cast<long>(sent)), got),
        "");
  }
}

// A client that never reads is dropped once it is too far behind; the
// capture and a client that keeps up lose nothing.
TEST(Tap, AStalledClientIsDroppedWhileEveryByteIsKept) {
  TempDir dir;
  PtyPair modem;
  const std::string sock = dir.File("tap.sock");
  const std::string journal = dir.File("j.jsonl");
  Program program({"-p", modem.slave_path(), "-tap", sock, "-j", journal},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  TapClient stalled(sock);
  ASSERT_TRUE(program.WaitForOutput(Connected(1))) << program.output();
  TapClient reader(sock);
  ASSERT_TRUE(program.WaitForOutput(Connected(2))) << program.output();

  // A MiB at a time, the reader taking each before the next, so that only
  // the stalled client falls behind however busy the machine is.
  Bytes fed;
  Bytes read;
  const std::string dropped = "Tap client 1 dropped after ";
  for (unsigned step = 0; step < 8; ++step) {
    const Bytes part = Pattern(1 << 20, 20 + step);
    modem.Write(part);
    ASSERT_TRUE(modem.WaitDrained());
    const Bytes got = reader.Read(part.size());
    read.insert(read.end(), got.begin(), got.end());
    fed.insert(fed.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(program.WaitForOutput(" bytes: more than 4 MiB behind \n"))
      << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(DescribeDifference(fed, read), "");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(dir.File("dm_log.bin"))), "");
  const std::string out = program.output();
  const size_t at = out.find(dropped);
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned long long sent = std::stoull(out.substr(at + dropped.size()));
  // Its socket took some of the stream, never all of it.
  EXPECT_LT(sent, fed.size() - (4u << 20));
  const std::vector<std::string> expected_records = {
      "connected 1 0 1", "connected 2 0 2",
      "dropped 1 " + std::to_string(sent) + " 1",
      "closed 2 " + std::to_string(fed.size()) + " 0"};
  EXPECT_EQ(TapRecords(journal), expected_records);
}

// Clients connect and leave across rotations and while the port is gone;
// the status line counts them, and a piece may be asked for while the port
// is gone.
TEST(Tap, ClientsComeAndGoAcrossRotationsAndAPortsLoss) {
  TempDir dir;
  const std::string port = dir.File("ttyACM0");
  const std::string sock = dir.File("tap.sock");
  const std::string journal = dir.File("j.jsonl");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port, "-mf", "4", "-tap", sock, "-j", journal},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  TapClient first(sock);
  ASSERT_TRUE(program.WaitForOutput(Connected(1))) << program.output();
  Bytes fed;
  for (unsigned step = 0; step < 10; ++step) {
    const Bytes part = Pattern(1024, 40 + step);
    modem->Write(part);
    ASSERT_TRUE(modem->WaitDrained());
    fed.insert(fed.end(), part.begin(), part.end());
  }
  EXPECT_EQ(DescribeDifference(fed, first.Read(fed.size())), "");
  ASSERT_TRUE(program.WaitForOutput("dm_log.bin -> dm_log_01.bin\n"));

  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput(" lost, waiting for it to return \n"));
  // The piece of what came before the loss, asked for while it lasts.
  program.Signal(SIGUSR2);
  ASSERT_TRUE(program.WaitForOutput("dm_log.bin -> dm_log_02.bin\n"))
      << program.output();
  first.Close();
  ASSERT_TRUE(program.WaitForOutput(Left(1, fed.size()))) << program.output();
  TapClient second(sock);
  ASSERT_TRUE(program.WaitForOutput(Connected(2))) << program.output();
  modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  ASSERT_TRUE(program.WaitForOutput(" reconnected to another device: "));
  Bytes later;
  for (unsigned step = 0; step < 6; ++step) {
    const Bytes part = Pattern(1024, 60 + step);
    modem->Write(part);
    ASSERT_TRUE(modem->WaitDrained());
    later.insert(later.end(), part.begin(), part.end());
  }
  EXPECT_EQ(DescribeDifference(later, second.Read(later.size())), "");
  // The status asked for names the clients.
  program.Signal(SIGUSR1);
  ASSERT_TRUE(program.WaitForOutput("tap clients 1\n")) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  fed.insert(fed.end(), later.begin(), later.end());
  EXPECT_EQ(
      DescribeDifference(fed, CapturedStream(dir.path(), "dm_log", "bin")), "");
  const std::vector<std::string> expected_records = {
      "connected 1 0 1", "left 1 " + std::to_string(10 * 1024) + " 0",
      "connected 2 0 1", "closed 2 " + std::to_string(later.size()) + " 0"};
  EXPECT_EQ(TapRecords(journal), expected_records);
  std::vector<std::string> reasons;
  for (const JsonValue& r : OfType(ReadJournal(journal), "piece")) {
    reasons.push_back(r["reason"].Str());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"size", "size", "signal", "size",
                                               "end"}));
}

TEST(Tap, SomethingInTheWayOfTheSocketIsRefusedAStaleOneReplaced) {
  TempDir dir;
  PtyPair modem;
  const std::string sock = dir.File("tap.sock");
  // A regular file in the way: refused, and left as it was.
  WriteFileBytes(sock, Bytes{1, 2, 3});
  {
    Program program({"-p", modem.slave_path(), "-tap", sock}, dir.path());
    EXPECT_EQ(program.Wait(), 252);
    EXPECT_EQ(program.output(), kBanner + "Tap socket " + sock +
                                    " is in the way: not a socket \n"
                                    "Invalid Parameter\n");
  }
  EXPECT_EQ(ReadFileBytes(sock), (Bytes{1, 2, 3}));
  ASSERT_EQ(unlink(sock.c_str()), 0);

  // A socket nobody listens on (a run that was killed) is replaced; one
  // in use is refused.
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address),
                   sizeof(address)),
              0);
    close(stale);
  }
  Program first({"-p", modem.slave_path(), "-tap", sock, "-o", "a.bin"},
                dir.path());
  ASSERT_TRUE(first.WaitForOutput(kReady)) << first.output();
  PtyPair other;
  Program second({"-p", other.slave_path(), "-tap", sock, "-o", "b.bin"},
                 dir.path());
  EXPECT_EQ(second.Wait(), 252);
  EXPECT_EQ(second.output(), kBanner + "Tap socket " + sock +
                                 " is in use by another program \n"
                                 "Invalid Parameter\n");
  // The refused run left the socket of the first alone.
  TapClient client(sock);
  EXPECT_TRUE(client.connected());
  ASSERT_TRUE(first.WaitForOutput(Connected(1))) << first.output();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(FileExists(sock));
}

// A client that connects again and again while the most are connected is
// refused in a line a second at most, the others counted in the next.
TEST(Tap, RefusalsAreToldOnceASecondWithACount) {
  TempDir dir;
  PtyPair modem;
  const std::string sock = dir.File("tap.sock");
  const std::string journal = dir.File("run.jsonl");
  Program program({"-p", modem.slave_path(), "-tap", sock, "-j", journal},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  std::vector<std::unique_ptr<TapClient>> clients;
  for (int n = 1; n <= 8; ++n) {
    clients.push_back(std::make_unique<TapClient>(sock));
    ASSERT_TRUE(program.WaitForOutput(Connected(n))) << program.output();
  }
  constexpr unsigned long kRefused = 40;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned long n = 0; n < kRefused; ++n) {
    TapClient extra(sock);
    EXPECT_TRUE(extra.connected());
  }
  // The lines about refusals, and the refusals they tell.
  unsigned long lines = 0;
  unsigned long told = 0;
  const std::string single = "Tap client refused: 8 clients already \n";
  const std::string counted = "Tap clients refused: ";
  for (int wait = 0; wait < 2000 && told < kRefused; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string output = program.output();
    lines = 0;
    told = 0;
    for (size_t at = output.find("Tap client"); at != std::string::npos;
         at = output.find("Tap client", at + 1)) {
      if (output.compare(at, single.size(), single) == 0) {
        ++lines;
        ++told;
      } else if (output.compare(at, counted.size(), counted) == 0) {
        ++lines;
        told += std::strtoul(output.c_str() + at + counted.size(), nullptr, 10);
      }
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_EQ(told, kRefused) << program.output();
  EXPECT_LE(lines, static_cast<unsigned long>(seconds) + 1) << program.output();
  EXPECT_LT(lines, kRefused) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  // The journal counts them alike: every refusal, in a record a second at
  // most.
  uint64_t recorded = 0;
  size_t records = 0;
  for (const JsonValue& record : OfType(ReadJournal(journal), "tap")) {
    if (record["event"].Str() != "refused") continue;
    ++records;
    recorded += record["count"].U64();
  }
  EXPECT_EQ(recorded, kRefused);
  EXPECT_LE(records, static_cast<size_t>(seconds) + 2);
}

// SIGUSR2 closes the active piece: at once, or with frames at the next
// frame end; before the capture it is ignored.
TEST(PieceOnRequest, Sigusr2ClosesTheActivePiece) {
  const struct {
    const char* name;
    bool framed;
    Bytes before;  // fed before the signal
    Bytes after;   // fed after it
    size_t piece;  // bytes of the closed piece
  } rows[] = {
      {"without frames", false, Pattern(5000, 1), Pattern(3000, 2), 5000},
      {"within a frame", true, Join({NoFlags(700, 3), kFlag, NoFlags(300, 4)}),
       Join({NoFlags(200, 5), kFlag, NoFlags(100, 6)}), 1202},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string port = dir.File("ttyACM0");
    const std::string journal = dir.File("j.jsonl");
    std::vector<std::string> args = {"-p", port, "-w", "-j", journal};
    if (row.framed) args.insert(args.end(), {"-frame", "hdlc"});
    Program program(args, dir.path());
    ASSERT_TRUE(program.WaitForOutput("Waiting for Diag port " + port +
                                      " to appear \n"))
        << program.output();
    program.Signal(SIGUSR2);
    PtyPair modem;
    ASSERT_TRUE(PointLink(port, modem.slave_path()));
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    modem.Write(row.before);
    ASSERT_TRUE(modem.WaitDrained());
    program.Signal(SIGUSR2);
    modem.Write(row.after);
    ASSERT_TRUE(modem.WaitDrained());
    ASSERT_TRUE(program.WaitForOutput("dm_log.bin -> dm_log_00.bin\n"))
        << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const Bytes fed = Join({row.before, row.after});
    const Bytes piece = ReadFileBytes(dir.File("dm_log_00.bin"));
    EXPECT_EQ(
        DescribeDifference(
            Bytes(fed.begin(), fed.begin() + static_cast<long>(row.piece)),
            piece),
        "");
    EXPECT_EQ(DescribeDifference(
                  Bytes(fed.begin() + static_cast<long>(row.piece), fed.end()),
                  ReadFileBytes(dir.File("dm_log.bin"))),
              "");
    std::vector<std::string> reasons;
    for (const JsonValue& r : OfType(ReadJournal(journal), "piece")) {
      reasons.push_back(r["reason"].Str());
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"signal", "end"}));
  }
}

}  // namespace
