// The port's identity: a capture never takes over a terminal that is not
// the modem's, neither a pseudo-terminal whose number went to another
// program nor the terminal of somebody's session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "json_value.h"
#include "runevents.h"

namespace {

// Terminals other programs open while the capture waits: each holds a few
// bytes typed into it, which a capture that took it over would read.
struct Strangers {
  explicit Strangers(int count) {
    for (int i = 0; i < count; ++i) {
      ptys.push_back(std::make_unique<PtyPair>());
      ptys.back()->Write(Bytes{'l', 's', '\n'});
    }
  }
  // None was made raw, and each still holds what was typed into it.
  void ExpectUntouched() const {
    for (const auto& pty : ptys) {
      SCOPED_TRACE(pty->slave_path());
      EXPECT_FALSE(pty->Raw());
      EXPECT_EQ(PtyPair::Queued(pty->slave()), 3);
    }
  }
  std::vector<std::unique_ptr<PtyPair>> ptys;
};

// How a session's leader holds its terminal.
enum class Holds {
  // By the pty's own node, as a getty or a shell does.
  kThePty,
  // Only as /dev/tty, as a password prompt does.
  kOnlyDevTty,
};

// Pseudo-terminals held open, so that the next one made gets a number
// above them.
std::vector<std::unique_ptr<PtyPair>> NumbersTaken(size_t count) {
  std::vector<std::unique_ptr<PtyPair>> taken;
  for (size_t n = 0; n < count; ++n)
    taken.push_back(std::make_unique<PtyPair>());
  return taken;
}

// A session of its own on a pty, as a login or a getty has: a child leads
// it, with the pty as its controlling terminal, until the object goes.
class Session {
 public:
  explicit Session(const char* name = "fake-getty",
                   Holds holds = Holds::kThePty)
      // Each test program has a devpts instance of its own, numbered from
      // 0. A leader that holds its terminal only as /dev/tty is, to a
      // capture in another test program, the session of every pty of that
      // number: its pty gets a number above those the other tests use.
      : taken_(NumbersTaken(holds == Holds::kOnlyDevTty ? 100 : 0)) {
    taken_.clear();
    int ready[2];
    if (pipe(ready) != 0) return;
    const std::string path = pty_.slave_path();
    leader_ = fork();
    if (leader_ == 0) {
      (void)prctl(PR_SET_NAME, name);
      (void)setsid();
      // Opened without O_NOCTTY by a session leader without a terminal:
      // it becomes the session's controlling terminal.
      const int fd = open(path.c_str(), O_RDWR);
      bool ok = fd >= 0;
      if (holds == Holds::kOnlyDevTty) {
        const int tty = open("/dev/tty", O_RDWR);
        ok = ok && tty >= 0;
        // Every other descriptor goes, the pty's inherited from the test
        // included.
        for (int other = 3; other < 1024; ++other) {
          if (other != tty && other != ready[1]) (void)close(other);
        }
      }
      (void)write(ready[1], ok ? "y" : "n", 1);
      (void)close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 'n';
    if (leader_ > 0 && read(ready[0], &answer, 1) != 1) answer = 'n';
    close(ready[0]);
    started_ = answer == 'y';
  }
  ~Session() {
    if (leader_ > 0) {
      kill(leader_, SIGKILL);
      waitpid(leader_, nullptr, 0);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool started() const { return started_; }
  pid_t leader() const { return leader_; }
  PtyPair& pty() { return pty_; }

 private:
  std::vector<std::unique_ptr<PtyPair>> taken_;
  PtyPair pty_;
  pid_t leader_ = -1;
  bool started_ = false;
};

TEST(PortIdentity, AClosedPtyIsNeverReopenedByItsNumberOrThroughAnOldLink) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a link" : "by its name");
    TempDir dir;
    auto modem = std::make_unique<PtyPair>();
    const std::string link = dir.File("modem");
    const std::string old_device = modem->slave_path();
    const std::string old_text = DeviceText(old_device);
    if (through_link) {
      ASSERT_TRUE(PointLink(link, old_device));
    }
    const std::string port = through_link ? link : old_device;
    Program program({"-p", port, "-j", "journal.jsonl"}, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes before = Pattern(20000, 3);
    modem->Write(before);
    ASSERT_TRUE(modem->WaitDrained());

    // The bridge goes away; the link, if any, is left behind.
    modem.reset();
    const std::string lost =
        "Diag port " + port + " lost, waiting for it to return \n";
    const std::string closed = "Diag port " + port +
                               " was a pseudo-terminal that closed: its "
                               "number is not reopened \n";
    ASSERT_TRUE(program.WaitForOutput(through_link ? lost : lost + closed))
        << program.output();
    // The next terminals opened anywhere: none gets the lost one's number
    // while the capture waits, so neither the name nor the old link leads
    // to one of them.
    Strangers strangers(6);
    for (const auto& pty : strangers.ptys) {
      EXPECT_NE(pty->slave_path(), old_device);
    }
    Bytes after;
    std::string back;
    std::unique_ptr<PtyPair> bridge;
    if (through_link) {
      // The bridge restarts and links its new pair: the capture follows.
      PtyPair& relinked = *strangers.ptys.back();
      ASSERT_EQ(PtyPair::Queued(relinked.slave()), 3);
      std::vector<char> drained(3);
      ASSERT_EQ(read(relinked.slave(), drained.data(), 3), 3);
      ASSERT_TRUE(PointLink(link, relinked.slave_path()));
      back = ReconnectedTo(port, DeviceText(relinked.slave_path()), old_text);
      ASSERT_TRUE(program.WaitForOutput(back)) << program.output();
      after = Pattern(30000, 4);
      relinked.Write(after);
      ASSERT_TRUE(relinked.WaitDrained());
      // Kept open until the end, left out of the untouched ones below.
      bridge = std::move(strangers.ptys.back());
      strangers.ptys.pop_back();
    } else {
      // Time for a capture that follows the number to take one over.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    strangers.ExpectUntouched();
    Bytes all = before;
    all.insert(all.end(), after.begin(), after.end());
    EXPECT_EQ(program.output(), kBanner + Announce("dm_log.bin") + lost +
                                    (through_link ? back : closed) +
                                    Total(all.size()));
    EXPECT_EQ(DescribeDifference(all, ReadFileBytes(dir.File("dm_log.bin"))),
              "");

    const std::vector<JsonValue> records =
        ReadJournal(dir.File("journal.jsonl"));
    if (through_link) {
      const auto backs = OfType(records, "back");
      ASSERT_EQ(backs.size(), 1u);
      EXPECT_TRUE(backs[0]["changed"].boolean);
      EXPECT_EQ(backs[0]["was_device"].Str(), old_device);
      EXPECT_NE(backs[0]["device"].Str(), old_device);
      EXPECT_EQ(old_device + " (" + backs[0]["was_number"].Str() + ")",
                old_text);
    } else {
      const auto waiting = OfType(records, "waiting");
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(waiting[0]["reason"].Str(), "pty-closed");
      EXPECT_EQ(waiting[0]["device"].Str(), old_device);
      EXPECT_TRUE(OfType(records, "back").empty());
    }
  }
}

TEST(PortIdentity, ASessionsTerminalIsRefusedAtStartUntouched) {
  const struct {
    const char* what;
    const char* leader;
    Holds holds;
    // The port's link in the test's folder; empty for the pty's own name.
    std::string link;
    // As the messages show the leader's name and the link.
    std::string leader_shown;
    std::string link_shown;
  } rows[] = {
      {"a getty's terminal by its name", "fake-getty", Holds::kThePty, "",
       "fake-getty", ""},
      {"a getty's terminal through a link", "fake-getty", Holds::kThePty,
       "ttyUSB0", "fake-getty", "ttyUSB0"},
      {"a password prompt's terminal, held only as /dev/tty", "fake-prompt",
       Holds::kOnlyDevTty, "", "fake-prompt", ""},
      {"a leader's name and a link that hold escape sequences",
       "\x1b[2J\x1b]0;PWND\x07", Holds::kThePty, "tty\x1b[2J\x1b]0;X\x07USB0",
       "\\x1b[2J\\x1b]0;PWND\\x07", "tty\\x1b[2J\\x1b]0;X\\x07USB0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Session session(row.leader, row.holds);
    ASSERT_TRUE(session.started());
    PtyPair& terminal = session.pty();
    termios before = {};
    ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
    terminal.Write(Bytes{'e', 'c', 'h', 'o', '\n'});
    TempDir dir;
    const std::string port =
        row.link.empty() ? terminal.slave_path() : dir.File(row.link);
    const std::string port_shown =
        row.link.empty() ? port : dir.File(row.link_shown);
    if (!row.link.empty()) {
      ASSERT_TRUE(PointLink(port, terminal.slave_path()));
    }
    Program program({"-p", port}, dir.path());
    EXPECT_EQ(program.Wait(), 253);
    EXPECT_EQ(program.output(), kBanner + "Diag port " + port_shown +
                                    " is the controlling terminal of session " +
                                    std::to_string(session.leader()) + " (" +
                                    row.leader_shown + ") \n" +
                                    "Failed to open Diag Modem port " +
                                    port_shown + " \n");
    termios now = {};
    ASSERT_EQ(tcgetattr(terminal.slave(), &now), 0);
    EXPECT_EQ(memcmp(&before, &now, sizeof(now)), 0);
    EXPECT_EQ(PtyPair::Queued(terminal.slave()), 5);
  }
}

TEST(PortIdentity, ALinkMadeAnewToASessionsTerminalIsNotFollowed) {
  TempDir dir;
  const std::string port = dir.File("modem");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port, "-j", "journal.jsonl"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput("lost, waiting for it to return \n"));

  Session session;
  ASSERT_TRUE(session.started());
  session.pty().Write(Bytes{'l', 's', '\n'});
  ASSERT_TRUE(PointLink(port, session.pty().slave_path()));
  const std::string refused =
      "Diag port " + port + " is the controlling terminal of session " +
      std::to_string(session.leader()) + " (fake-getty) \n";
  ASSERT_TRUE(program.WaitForOutput(refused)) << program.output();
  // Said once, however often the wait looks again.
  PtyPair modem_again;
  ASSERT_TRUE(PointLink(port, modem_again.slave_path()));
  ASSERT_TRUE(program.WaitForOutput("reconnected to another device"))
      << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(session.pty().Raw());
  EXPECT_EQ(PtyPair::Queued(session.pty().slave()), 3);
  const std::string out = program.output();
  EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;
  const auto waiting =
      OfType(ReadJournal(dir.File("journal.jsonl")), "waiting");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["reason"].Str(), "session-terminal");
  EXPECT_EQ(waiting[0]["device"].Str(), session.pty().slave_path());
}

}  // namespace
