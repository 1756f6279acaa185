// The program as installed in the field: requests sent to the modem before
// the capture (-s), a port waited for until it appears (-w), and the
// systemd unit's command line.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "modem.h"

namespace {

std::string SentLine(size_t sent, size_t total, const std::string& file) {
  return "Sent " + std::to_string(sent) + " of " + std::to_string(total) +
         " bytes of " + file + " to the Diag port \n";
}

TEST(Requests, TheModemsAnswersAreRecordedAheadOfItsStream) {
  const struct {
    size_t size;
    unsigned reply_delay_ms;  // a modem that answers slowly
  } rows[] = {{1, 0}, {513, 0}, {8000, 0}, {3000, 40}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes, answered " +
                 std::to_string(row.reply_delay_ms) + " ms late");
    TempDir dir;
    const Bytes requests = Pattern(row.size, 11);
    WriteFileBytes(dir.File("req.bin"), requests);
    ModemSim modem({"--echo", std::to_string(row.size), "--reply-delay",
                    std::to_string(row.reply_delay_ms), "--total", "20000",
                    "--copy", dir.File("modem.bin")});
    ASSERT_NE(modem.port(), "");
    Program program({"-p", modem.port(), "-s", "req.bin"}, dir.path());
    const std::string sent = SentLine(row.size, row.size, "req.bin");
    ASSERT_TRUE(program.WaitForOutput(sent, 60000)) << program.output();
    // The modem leaves once the reader has taken every byte it sent.
    ASSERT_EQ(modem.Wait(), 0);
    // The simulated modem's pty closed: reached by its number, it is not
    // reopened.
    const std::string lost =
        "Diag port " + modem.port() + " lost, waiting for it to return \n" +
        "Diag port " + modem.port() +
        " was a pseudo-terminal that closed: its number is not reopened \n";
    ASSERT_TRUE(program.WaitForOutput(lost)) << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const Bytes answered = ReadFileBytes(dir.File("modem.bin"));
    ASSERT_EQ(answered.size(), row.size + 20000);
    EXPECT_EQ(DescribeDifference(
                  requests, Bytes(answered.begin(),
                                  answered.begin() +
                                      static_cast<std::ptrdiff_t>(row.size))),
              "");
    EXPECT_EQ(program.output(), kBanner + Announce("dm_log.bin") + sent + lost +
                                    Total(answered.size()));
    EXPECT_EQ(
        DescribeDifference(answered, ReadFileBytes(dir.File("dm_log.bin"))),
        "");
  }
}

// Pieces of 512 bytes; the port exchange reports each piece the port did
// not take whole as ">>(wN) taken/asked" and drops the rest of it.
Bytes WhatThePortTook(const Bytes& requests, const std::string& output,
                      int* reports) {
  std::map<long, long> taken;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    long piece = 0, took = 0, asked = 0;
    if (sscanf(line.c_str(), ">>(w%ld) %ld/%ld", &piece, &took, &asked) == 3) {
      taken[piece] = took;
    }
  }
  *reports = static_cast<int>(taken.size());
  Bytes sent;
  for (size_t start = 0, piece = 1; start < requests.size();
       start += 512, ++piece) {
    const size_t len = std::min<size_t>(512, requests.size() - start);
    const auto it = taken.find(static_cast<long>(piece));
    const size_t took =
        it == taken.end() ? len : static_cast<size_t>(it->second);
    sent.insert(sent.end(),
                requests.begin() + static_cast<std::ptrdiff_t>(start),
                requests.begin() + static_cast<std::ptrdiff_t>(start + took));
  }
  return sent;
}

TEST(Requests, AModemThatStopsTakingBytesGetsTheRestOnceItReadsAgain) {
  TempDir dir;
  PtyPair modem;
  // More than any pty holds: the port refuses pieces until the modem reads.
  const Bytes requests = Pattern(1 << 20, 12);
  WriteFileBytes(dir.File("big.bin"), requests);
  Program program({"-p", modem.slave_path(), "-s", "big.bin"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(">>(w", 120000)) << program.output();
  // The modem reads again, until the sending has ended and nothing more
  // comes.
  Bytes received;
  Bytes buf(65536);
  for (;;) {
    pollfd p = {modem.master(), POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(modem.master(), buf.data(), buf.size());
      ASSERT_GT(n, 0);
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    } else if (program.output().find("Sent ") != std::string::npos) {
      break;
    }
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  int reports = 0;
  const Bytes taken = WhatThePortTook(requests, program.output(), &reports);
  EXPECT_GE(reports, 1);
  EXPECT_LT(taken.size(), requests.size());
  EXPECT_EQ(DescribeDifference(taken, received), "");
  const std::string tail =
      SentLine(taken.size(), requests.size(), "big.bin") + Total(0);
  const std::string output = program.output();
  ASSERT_GE(output.size(), tail.size());
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
}

TEST(Requests, AStopRequestEndsTheSendingAndTheRun) {
  TempDir dir;
  PtyPair modem;
  const Bytes requests = Pattern(1 << 20, 13);
  WriteFileBytes(dir.File("big.bin"), requests);
  Program program({"-p", modem.slave_path(), "-s", "big.bin"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(">>(w", 120000)) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  int reports = 0;
  const Bytes taken = WhatThePortTook(requests, program.output(), &reports);
  const std::string output = program.output();
  // Pieces after the stop are neither sent nor reported.
  const size_t sent_at = output.find("Sent ");
  ASSERT_NE(sent_at, std::string::npos) << output;
  size_t sent = 0, total = 0;
  ASSERT_EQ(sscanf(output.c_str() + sent_at, "Sent %zu of %zu", &sent, &total),
            2);
  EXPECT_EQ(total, requests.size());
  EXPECT_LT(sent, total);
  EXPECT_EQ(output.substr(sent_at),
            SentLine(sent, total, "big.bin") + Total(0));
}

TEST(Requests, AFileThatCannotBeReadRefusesTheStartBeforeThePort) {
  const std::string too_long(300, 'r');
  const struct {
    std::string file;
    std::string printed;
  } rows[] = {
      {"missing.bin",
       "Failed to open request file: missing.bin: No such file or directory \n"},
      {"adir", "Failed to open request file: adir: Is a directory \n"},
      {too_long, "Incorrect path setting: " + too_long + " \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("adir").c_str(), 0700), 0);
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-s", row.file}, dir.path());
    EXPECT_EQ(program.Wait(), 252);
    EXPECT_EQ(program.output(), kBanner + row.printed + "Invalid Parameter\n");
    EXPECT_FALSE(FileExists(dir.File("dm_log.bin")));
    EXPECT_FALSE(modem.Raw());
  }
}

long long NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(WaitForPort, APortThatAppearsLaterThroughALinkIsCaptured) {
  TempDir dir;
  PtyPair modem;
  ASSERT_EQ(mkdir(dir.File("dev").c_str(), 0700), 0);
  // Neither the link nor its directories exist at start.
  const std::string link = dir.File("dev/serial/by-id/usb-modem-if02");
  Program program({"-w", "-p", link}, dir.path());
  const std::string waiting = "Waiting for Diag port " + link + " to appear \n";
  ASSERT_TRUE(program.WaitForOutput(waiting)) << program.output();
  ASSERT_EQ(mkdir(dir.File("dev/serial").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("dev/serial/by-id").c_str(), 0700), 0);
  const long long appeared = NowUs();
  ASSERT_TRUE(PointLink(link, modem.slave_path()));
  // The open is seen as the line turning raw; a figure, not a check.
  const long long deadline = appeared + 30000000;
  while (!modem.Raw() && NowUs() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  printf("appearance to open: %.1f ms\n",
         static_cast<double>(NowUs() - appeared) / 1000.0);
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(100000, 14);
  modem.Write(data);
  ASSERT_TRUE(modem.WaitDrained());
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(),
            kBanner + waiting + Announce("dm_log.bin") + Total(data.size()));
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
            "");
}

TEST(WaitForPort, AStatusRequestBeforeTheCaptureIsNeverFatal) {
  TempDir dir;
  PtyPair modem;
  const std::string link = dir.File("ttyACM0");
  Program program({"-w", "-p", link, "-j", "journal.jsonl"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput("Waiting for Diag port " + link))
      << program.output();
  program.Signal(SIGUSR1);
  ASSERT_TRUE(PointLink(link, modem.slave_path()));
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(5000, 21);
  modem.Write(data);
  ASSERT_TRUE(modem.WaitDrained());
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("dm_log.bin")), data);
  const Bytes journal = ReadFileBytes(dir.File("journal.jsonl"));
  EXPECT_NE(
      std::string(journal.begin(), journal.end()).find("\"type\":\"end\""),
      std::string::npos);
}

std::string ReadFileText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The names the program finds for an id in /etc/passwd and /etc/group.
std::string OwnerOf(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}
std::string GroupOf(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// A node as the kernel makes it, before udev has given it its group and
// mode: another owner's, mode 0600; the program runs without the right to
// pass file modes, as a user of the dialout group.
class ClosedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to close a node to itself";
    ASSERT_EQ(chown(modem_.slave_path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(modem_.slave_path().c_str(), 0600), 0);
    Launch launch;
    launch.without_dac_override = true;
    launch.stderr_file = err_dir_.File("stderr");
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"-w", "-p", link_}, dir_.path(), launch);
    ASSERT_TRUE(program_->WaitForOutput(waiting_)) << program_->output();
    ASSERT_TRUE(PointLink(link_, modem_.slave_path()));
  }

  TempDir dir_;
  TempDir err_dir_;
  PtyPair modem_;
  const std::string link_ = dir_.File("ttyACM0");
  const std::string waiting_ =
      "Waiting for Diag port " + link_ + " to appear \n";
  std::unique_ptr<Program> program_;
};

TEST_F(ClosedNode, IsOpenedOnceUdevLetsTheUserIn) {
  // Time to find the node and be refused: the wait must go on, not fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(program_->output(), kBanner + waiting_);
  ASSERT_EQ(chmod(modem_.slave_path().c_str(), 0666), 0);
  ASSERT_TRUE(program_->WaitForOutput(kReady)) << program_->output();
  const Bytes data = Pattern(20000, 16);
  modem_.Write(data);
  ASSERT_TRUE(modem_.WaitDrained());
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_EQ(program_->output(),
            kBanner + waiting_ + Announce("dm_log.bin") + Total(data.size()));
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir_.File("dm_log.bin"))),
            "");
}

TEST_F(ClosedNode, ThatStaysClosedIsReportedAfterAFewSeconds) {
  EXPECT_EQ(program_->Wait(), 253);
  EXPECT_EQ(program_->output(),
            kBanner + waiting_ + "Modem Diag port open failed: error 13, " +
                link_ + ": Permission denied\nFailed to open Diag Modem port " +
                link_ + " \n");
  // The hint goes to standard error alone, naming the node's owner and group.
  EXPECT_EQ(ReadFileText(err_dir_.File("stderr")),
            "Hint: " + link_ + " is crw------- " + OwnerOf(65534) + ":" +
                GroupOf(65534) + "; its mode gives group " + GroupOf(65534) +
                " no read and write access, so joining the group would not "
                "help \n");
}

// A port of a group the user is not in: the refusal on standard output as
// it always was, and on standard error the group to join.
TEST(ClosedPort, StandardErrorNamesTheGroupThatMayOpenIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to close a node to itself";
  PtyPair modem;
  TempDir dir;
  TempDir err_dir;
  ASSERT_EQ(chown(modem.slave_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(modem.slave_path().c_str(), 0660), 0);
  Launch launch;
  launch.without_dac_override = true;
  launch.stderr_file = err_dir.File("stderr");
  Program program({"-p", modem.slave_path()}, dir.path(), launch);
  EXPECT_EQ(program.Wait(), 253);
  EXPECT_EQ(program.output(),
            kBanner + "Modem Diag port open failed: error 13, " +
                modem.slave_path() +
                ": Permission denied\nFailed to open Diag Modem port " +
                modem.slave_path() + " \n");
  const std::string group = GroupOf(65534);
  EXPECT_EQ(ReadFileText(err_dir.File("stderr")),
            "Hint: " + modem.slave_path() + " is crw-rw---- " + OwnerOf(65534) +
                ":" + group + "; members of group " + group +
                " may open it: sudo adduser $USER " + group +
                ", then log in again \n");
}

TEST(WaitForPort, APresentPortIsOpenedWithoutAWait) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-w"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.output(), kBanner + Announce("dm_log.bin") + Total(0));
}

TEST(WaitForPort, AKeyOrASignalEndsTheWaitAndKeepsTheLog) {
  const struct {
    const char* what;
    int signal;  // 0: a key
  } rows[] = {{"SIGTERM", SIGTERM},
              {"SIGINT", SIGINT},
              {"SIGHUP", SIGHUP},
              {"a key", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const Bytes earlier = Pattern(5000, 15);
    WriteFileBytes(dir.File("dm_log.bin"), earlier);
    const std::string port = dir.File("ttyACM9");
    Program program({"-w", "-p", port}, dir.path(), {StdinKind::kPipe});
    const std::string waiting =
        "Waiting for Diag port " + port + " to appear \n";
    ASSERT_TRUE(program.WaitForOutput(waiting)) << program.output();
    if (row.signal != 0) {
      program.Signal(row.signal);
    } else {
      program.Type("q");
    }
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(program.output(), kBanner + waiting + Total(0));
    EXPECT_EQ(
        DescribeDifference(earlier, ReadFileBytes(dir.File("dm_log.bin"))), "");
  }
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream words(text);
  return {std::istream_iterator<std::string>(words),
          std::istream_iterator<std::string>()};
}

// The rest of the first line of file that starts with prefix, without a
// closing quote; empty when there is none.
std::string LineAfter(const std::string& file, const std::string& prefix) {
  std::ifstream in(SourceFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    line.erase(0, prefix.size());
    if (!line.empty() && line.back() == '"') line.pop_back();
    return line;
  }
  return "";
}

// The ExecStart line of the systemd unit, split into words, its options
// the default of the unit, which /etc/default/diagtap repeats.
std::vector<std::string> UnitCommand() {
  const std::string options =
      LineAfter("packaging/diagtap@.service", "Environment=\"DIAGTAP_OPTIONS=");
  EXPECT_NE(options, "");
  EXPECT_EQ(LineAfter("packaging/default", "DIAGTAP_OPTIONS=\""), options);
  std::vector<std::string> command;
  for (const std::string& word :
       Words(LineAfter("packaging/diagtap@.service", "ExecStart="))) {
    if (word == "$DIAGTAP_OPTIONS") {
      for (const std::string& option : Words(options)) {
        command.push_back(option);
      }
    } else {
      command.push_back(word);
    }
  }
  return command;
}

TEST(ServiceUnit, ItsCommandCapturesAPortThatAppearsAfterItStarts) {
  std::vector<std::string> command = UnitCommand();
  ASSERT_FALSE(command.empty());
  ASSERT_EQ(command[0], "/usr/bin/diagtap");
  command.erase(command.begin());
  // The instance is the port's kernel name; a temporary directory stands
  // for /dev and another for the unit's working directory.
  TempDir dev, logs;
  for (std::string& word : command) {
    const size_t at = word.find("%i");
    if (at != std::string::npos) word.replace(at, 2, "ttyACM7");
    if (word.rfind("/dev/", 0) == 0) word = dev.path() + word.substr(4);
  }
  // Left by an earlier run; kept.
  const Bytes earlier = Pattern(3000, 16);
  WriteFileBytes(logs.File("dm_log.bin"), earlier);
  PtyPair modem;
  // As systemd starts it: standard input on /dev/null.
  Program program(command, logs.path(), {StdinKind::kDevNull});
  const std::string port = dev.File("ttyACM7");
  ASSERT_TRUE(program.WaitForOutput("Waiting for Diag port " + port))
      << program.output();
  ASSERT_TRUE(PointLink(port, modem.slave_path()));
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(200000, 17);
  modem.Write(data);
  ASSERT_TRUE(modem.WaitDrained());
  // systemd's stop.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.output();
  // The earlier run's file kept as a piece, then every byte of this run.
  Bytes expected = earlier;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(ReadFileBytes(logs.File("dm_log_00.bin")), earlier);
  EXPECT_EQ(DescribeDifference(expected,
                               CapturedStream(logs.path(), "dm_log", "bin")),
            "");
}

}  // namespace
