// The status line, read as a terminal shows it: the program's standard
// output and standard error on one pty, the test on its master playing the
// screen. And SIGUSR1's one-off status where standard error is a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "terminal_model.h"

namespace {

// How text printed with "\n" reaches the screen through a terminal.
std::vector<std::string> Rendered(const std::string& text, size_t width) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  TerminalModel screen(width);
  screen.Feed(crlf);
  return screen.Rows();
}

// Every status line drawn in Bytes: the text between the erase that
// starts it and the carriage return that takes the cursor back to its
// start (a console line after an erase ends in a line feed).
std::vector<std::string> DrawnLines(const std::string& bytes) {
  static const std::string kErase = "\r\033[J";
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = bytes.find(kErase, at)) != std::string::npos) {
    at += kErase.size();
    const size_t end = bytes.find('\r', at);
    if (end == std::string::npos) break;
    const bool console_line = end + 1 < bytes.size() && bytes[end + 1] == '\n';
    if (end > at && !console_line) lines.push_back(bytes.substr(at, end - at));
  }
  return lines;
}

// The program with standard output and standard error on a pty that is its
// controlling terminal (a window change reaches it as SIGWINCH); standard
// input is /dev/null.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::string& cwd,
             unsigned short columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    const std::string slave = ptsname(master_);
    SetColumns(columns);
    std::vector<std::string> words;
    std::istringstream emulator(DIAGTAP_TEST_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    words.push_back(ProgramPath());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      // Opened without O_NOCTTY: the controlling terminal.
      const int tty = open(slave.c_str(), O_RDWR);
      const int null_fd = open("/dev/null", O_RDONLY);
      if (tty < 0 || null_fd < 0) _exit(125);
      dup2(null_fd, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~OnTerminal() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The reader ends once no process holds the slave.
    if (reader_.joinable()) reader_.join();
    close(master_);
  }
  void SetColumns(unsigned short columns) const {
    winsize window = {};
    window.ws_row = 24;
    window.ws_col = columns;
    ioctl(master_, TIOCSWINSZ, &window);
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // Waits until what was written satisfies done.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               int timeout_ms = 20000) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(bytes())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(bytes());
  }
  bool WaitForText(const std::string& text) const {
    return WaitFor([&](const std::string& b) {
      return b.find(text) != std::string::npos;
    });
  }
  // The status line on screen (the cursor's row) satisfies done.
  bool WaitForStatus(size_t width,
                     const std::function<bool(const std::string&)>& done) {
    return WaitFor([&](const std::string& b) {
      TerminalModel screen(width);
      screen.Feed(b);
      return done(screen.Current());
    });
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status; then everything written has been read.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::string bytes_;
  std::thread reader_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StatusLine, UpdatesFitsTheWindowWaitsForThePortAndLeavesTheConsoleAsIs) {
  for (const int columns : {40, 200}) {
    const auto width = static_cast<unsigned short>(columns);
    SCOPED_TRACE(width);
    TempDir dir;
    const std::string port = dir.File("ttyACM0");
    auto modem = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLink(port, modem->slave_path()));
    OnTerminal program({"-p", port, "-mf", "256"}, dir.path(), width);
    ASSERT_TRUE(program.WaitForText("Press any key to stop.\r\n"))
        << program.bytes();
    ASSERT_TRUE(program.WaitForStatus(width, [](const std::string& s) {
      return s.rfind("0:00:", 0) == 0;
    })) << program.bytes();

    // Rotation lines print while the line is up; it comes back under them.
    const Bytes fed = Pattern(1 << 20, 4);
    modem->Write(fed);
    ASSERT_TRUE(modem->WaitDrained());
    ASSERT_TRUE(program.WaitForStatus(width, [](const std::string& s) {
      return Contains(s, "1.0 MiB");
    })) << program.bytes();

    const std::string was = DeviceText(modem->slave_path());
    ASSERT_EQ(unlink(port.c_str()), 0);
    modem.reset();
    ASSERT_TRUE(program.WaitForStatus(width, [](const std::string& s) {
      return Contains(s, "waiting for port");
    })) << program.bytes();
    modem = std::make_unique<PtyPair>();
    ASSERT_TRUE(PointLink(port, modem->slave_path()));
    const std::string now = DeviceText(modem->slave_path());
    ASSERT_TRUE(program.WaitForText(now + ", was " + was + " \r\n"));
    if (width >= 80) {
      ASSERT_TRUE(program.WaitForStatus(width, [](const std::string& s) {
        return Contains(s, "reconnects 1");
      })) << program.bytes();
    }

    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(), 0);
    const std::string bytes = program.bytes();
    int pieces = 0;
    ASSERT_EQ(DescribeDifference(
                  fed, CapturedStream(dir.path(), "dm_log", "bin", &pieces)),
              "");
    std::string arrows;
    for (int n = 0; n < pieces; ++n) {
      char line[64];
      snprintf(line, sizeof(line), "dm_log.bin -> dm_log_%02d.bin\n", n);
      arrows += line;
    }
    const std::string console =
        kBanner +
        "Set 256K bytes as the desired size for splitting the log file.\n" +
        Announce("dm_log.bin") + arrows + "Diag port " + port +
        " lost, waiting for it to return \n" + ReconnectedTo(port, now, was) +
        Total(fed.size());
    TerminalModel screen(width);
    screen.Feed(bytes);
    EXPECT_EQ(screen.errors(), "");
    EXPECT_EQ(JoinRows(screen.Rows()), JoinRows(Rendered(console, width)));
    const std::vector<std::string> drawn = DrawnLines(bytes);
    EXPECT_GT(drawn.size(), 3u);
    for (const std::string& line : drawn) {
      EXPECT_LT(line.size(), width) << line;
    }
  }
}

TEST(StatusLine, AWindowChangeRedrawsItToTheNewWidth) {
  TempDir dir;
  PtyPair modem;
  OnTerminal program({"-p", modem.slave_path()}, dir.path(), 200);
  ASSERT_TRUE(program.WaitForStatus(
      200, [](const std::string& s) { return s.rfind("0:00:", 0) == 0; }));
  // The whole line is wider than the new window.
  const std::vector<std::string> before = DrawnLines(program.bytes());
  ASSERT_FALSE(before.empty());
  ASSERT_GT(before.back().size(), 49u) << before.back();
  const size_t seen = program.bytes().size();
  program.SetColumns(50);
  EXPECT_TRUE(program.WaitFor([&](const std::string& b) {
    const std::vector<std::string> after = DrawnLines(b.substr(seen));
    return !after.empty() && after.back().size() <= 49;
  })) << program.bytes().substr(seen);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST(StatusLine, Sigusr1PrintsTheStatusOnceWhereverStandardErrorGoes) {
  // Standard error is the pipe of standard output here: without SIGUSR1
  // nothing reaches it, as every exact-output test shows.
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path()}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady));
  Bytes fed = Pattern(3000, 1);
  modem.Write(fed);
  ASSERT_TRUE(modem.WaitDrained());
  program.Signal(SIGUSR1);
  ASSERT_TRUE(program.WaitForOutput("reconnects 0\n")) << program.output();
  // The capture goes on.
  const Bytes more = Pattern(5000, 2);
  modem.Write(more);
  ASSERT_TRUE(modem.WaitDrained());
  fed.insert(fed.end(), more.begin(), more.end());
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(dir.File("dm_log.bin"))), "");
  const std::string out = program.output();
  const std::string head = kBanner + Announce("dm_log.bin");
  const std::string tail = Total(fed.size());
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  ASSERT_GT(out.size(), head.size() + tail.size());
  ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  const std::string status =
      out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_EQ(status.rfind("0:00:0", 0), 0u) << status;
  EXPECT_TRUE(Contains(status, "  2.9 KiB  ")) << status;
  EXPECT_TRUE(Contains(status, "  piece 0  last byte ")) << status;
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 1) << status;
  EXPECT_FALSE(Contains(status, "\r")) << status;
}

}  // namespace

namespace {

// With frame counting the line shows the frames that failed; noise fails
// frame after frame.
TEST(StatusLine, ShowsTheFailedFramesWithFrameCounting) {
  TempDir dir;
  PtyPair modem;
  OnTerminal program({"-p", modem.slave_path(), "-frame", "hdlc"}, dir.path(),
                     200);
  ASSERT_TRUE(program.WaitForStatus(200, [](const std::string& s) {
    return s.rfind("0:00:", 0) == 0;
  })) << program.bytes();
  // After the lead-in, two frames of noise that fail their check.
  modem.Write(
      {0x40, 0x7E, 0x41, 0x42, 0x43, 0x7E, 0x44, 0x45, 0x46, 0x47, 0x7E, 0x48});
  ASSERT_TRUE(modem.WaitDrained());
  EXPECT_TRUE(program.WaitForStatus(200, [](const std::string& s) {
    return Contains(s, "failed frames 2");
  })) << program.bytes();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
