#include "run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "port/portopen.h"
#include "port/terminal.h"
#include "wraps.h"

namespace {

TEST(InitialDiagPortSetting, WritesTheRawSettingsAndKeepsTheRest) {
  termios t;
  memset(&t, 0xA5, sizeof(t));
  InitialDiagPortSetting(&t);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CRTSCTS | CS8 | CREAD | CLOCAL));
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VINTR], 0xA5);
  EXPECT_EQ(t.c_line, 0xA5);
}

TEST_IN_CHILD(OpenDiagPort, ConfiguresThePortRawAtTheChosenSpeed) {
  PtyPair pty;
  ASSERT_TRUE(CopyBounded(gDiagModemPort, pty.slave_path().c_str()));
  // Speeds above 460800 do not survive an emulator's forwarding of the
  // terminal settings, so this checks one that reaches the device anywhere.
  gLogBaudRate = B115200;
  const int port = OpenDiagPort(true);
  ASSERT_GE(port, 0);
  termios t;
  ASSERT_EQ(tcgetattr(port, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  // A pty forces CREAD on by itself; CLOCAL shows the program's setting.
  EXPECT_EQ(t.c_cflag & (CRTSCTS | CS8 | CLOCAL | CSIZE | PARENB | CSTOPB),
            static_cast<tcflag_t>(CRTSCTS | CS8 | CLOCAL));
  EXPECT_NE(fcntl(port, F_GETFL) & O_NONBLOCK, 0);
  close(port);
}

TEST(OpenDiagPort, ReportsEachFailure) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string regular = dir.File("regular");
  WriteFileBytes(regular, Bytes{1});
  const struct {
    std::string path;
    std::string printed;
  } rows[] = {
      {"",
       "Modem Diag port open failed: error 2, : No such file or directory\n"},
      {missing, "Modem Diag port open failed: error 2, " + missing +
                    ": No such file or directory\n"},
      {regular, "Error from tcgetattr(" + regular +
                    "): Inappropriate ioctl for device, 25 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RunInChild([&] {
      ASSERT_TRUE(CopyBounded(gDiagModemPort, row.path.c_str()));
      int port = 0;
      EXPECT_EQ(CaptureStdout([&] { port = OpenDiagPort(true); }), row.printed);
      EXPECT_EQ(port, -1);
    });
  }
}

TEST(OpenDiagPort, SaysSoWhenTheDriverReplacesTheSpeed) {
  const struct {
    speed_t taken;
    std::string printed;
  } rows[] = {
      {B115200, ""},
      {B9600, " runs at baudRate 9600 instead of 115200 \n"},
      {B300, " did not take baudRate 115200 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    RunInChild([&] {
      PtyPair pty;
      ASSERT_TRUE(CopyBounded(gDiagModemPort, pty.slave_path().c_str()));
      gLogBaudRate = B115200;
      gSpeedTheDriverTakes = row.taken;
      int port = -1;
      const std::string printed =
          CaptureStdout([&] { port = OpenDiagPort(true); });
      gSpeedTheDriverTakes = B0;
      // The capture goes on at whatever speed the port runs.
      EXPECT_GE(port, 0);
      EXPECT_EQ(printed, row.printed.empty()
                             ? ""
                             : "Diag port " + pty.slave_path() + row.printed);
      if (port >= 0) close(port);
    });
  }
}

// Runs body in a child of a session of its own (so that it may take a
// controlling terminal) and returns what it printed; the child's exit
// status is body's result.
std::string InOwnSession(const std::function<int()>& body, int* result) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    dup2(out[1], 1);
    const int status = body();
    fflush(stdout);
    _exit(status);
  }
  close(out[1]);
  std::string printed;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) {
    printed.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  *result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return printed;
}

TEST(OpenDiagPort, RefusesTheProgramsOwnTerminal) {
  PtyPair terminal;
  termios before;
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  const struct {
    const char* how;
    bool controlling;
    int standard_fd;  // the terminal on this descriptor, or -1
    std::string port;
  } rows[] = {
      {"standard input", false, 0, terminal.slave_path()},
      {"standard error", false, 2, terminal.slave_path()},
      {"controlling terminal by its name", true, -1, terminal.slave_path()},
      {"/dev/tty", true, -1, "/dev/tty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    int result = -1;
    const std::string printed = InOwnSession(
        [&] {
          if (row.controlling) {
            // Opened without O_NOCTTY by a session leader: its terminal.
            const int ctty = open(terminal.slave_path().c_str(), O_RDWR);
            if (ctty < 0) return 10;
          }
          if (row.standard_fd >= 0) {
            const int fd =
                open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY);
            dup2(fd, row.standard_fd);
          }
          if (!CopyBounded(gDiagModemPort, row.port.c_str())) return 11;
          return OpenDiagPort(true) == -1 ? 0 : 12;
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed,
              "Diag port " + row.port + " is the terminal of this program \n");
    termios after;
    ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  }
}

class StandardInput : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = dup(0); }
  void TearDown() override {
    dup2(saved_, 0);
    close(saved_);
  }
  void Use(int fd) {
    dup2(fd, 0);
    close(fd);
  }
  int saved_ = -1;
};

TEST_IN_CHILD_F(StandardInput, KeyPollCountsWaitingBytes) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Use(p[0]);
  EXPECT_EQ(keyPress(), 0);
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  EXPECT_EQ(keyPress(), 2);
  close(p[1]);
}

TEST_IN_CHILD_F(StandardInput, KeyPollOnDevNullReportsNoKey) {
  // The query fails on /dev/null; that must not read as a key.
  Use(open("/dev/null", O_RDONLY));
  EXPECT_EQ(keyPress(), 0);
}

TEST_IN_CHILD_F(StandardInput, KeyModeIsPutBack) {
  PtyPair keyboard;
  Use(dup(keyboard.slave()));
  termios before;
  ASSERT_EQ(tcgetattr(0, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  Key_IO_Init();
  termios during;
  ASSERT_EQ(tcgetattr(0, &during), 0);
  EXPECT_EQ(during.c_lflag & ICANON, 0u);
  EXPECT_EQ(during.c_lflag | ICANON, before.c_lflag);
  RestoreStdinMode();
  termios after;
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The test's shell: at a stop from the keyboard it takes the terminal for
// its own process group and puts its line mode back, as a shell does for a
// job it stopped; "bg" then lets the job go on in the background.
pid_t gShellGroup = -1;
extern "C" void ShellTakesTheTerminal(int /*signo*/) {
  (void)tcsetpgrp(0, gShellGroup);
  termios modes;
  if (tcgetattr(0, &modes) != 0) return;
  modes.c_lflag |= ICANON;
  (void)tcsetattr(0, TCSANOW, &modes);
}

TEST_IN_CHILD_F(StandardInput, AStopWhileTheModeChangesLeavesTheShellsMode) {
  // The program's own session, the keyboard its controlling terminal, and
  // a shell's process group in it. The keyboard's close at the end hangs
  // up the session, which this child leads.
  (void)signal(SIGHUP, SIG_IGN);
  ASSERT_NE(setsid(), -1);
  PtyPair keyboard;
  ASSERT_EQ(ioctl(keyboard.slave(), TIOCSCTTY, 0), 0);
  Use(dup(keyboard.slave()));
  const pid_t shell = fork();
  if (shell == 0) {
    (void)setpgid(0, 0);
    pause();
    _exit(0);
  }
  ASSERT_GT(shell, 0);
  (void)setpgid(shell, shell);
  gShellGroup = shell;
  struct sigaction stop = {};
  stop.sa_handler = ShellTakesTheTerminal;
  ASSERT_EQ(sigaction(SIGTSTP, &stop, nullptr), 0);

  Key_IO_Init();
  termios modes;
  ASSERT_EQ(tcgetattr(0, &modes), 0);
  ASSERT_EQ(modes.c_lflag & ICANON, 0u);
  // Handed back in line mode, as after "fg": the program looks at the
  // terminal again, and Ctrl-Z comes just as it asks for the mode.
  modes.c_lflag |= ICANON;
  ASSERT_EQ(tcsetattr(0, TCSANOW, &modes), 0);
  gBeforeTcgetattr = [] {
    gBeforeTcgetattr = nullptr;
    (void)raise(SIGTSTP);
  };
  (void)raise(SIGCONT);
  EXPECT_EQ(keyPress(), 0);
  gBeforeTcgetattr = nullptr;
  // Whichever came first, the shell has the terminal in its own mode.
  EXPECT_EQ(tcgetpgrp(0), shell);
  ASSERT_EQ(tcgetattr(0, &modes), 0);
  EXPECT_NE(modes.c_lflag & ICANON, 0u);
  // "bg": in the background the terminal is never touched.
  (void)raise(SIGCONT);
  EXPECT_EQ(keyPress(), 0);
  ASSERT_EQ(tcgetattr(0, &modes), 0);
  EXPECT_NE(modes.c_lflag & ICANON, 0u);
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
}

TEST(CaptureRun, AFailedBufferAllocationEndsTheRunCleanly) {
  TempDir dir;
  PtyPair pty;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    gFailAllocationOfSize = kReadBufSize;
    std::string port = pty.slave_path();
    std::string log = dir.File("dm_log.bin");
    char name[] = "diagtap", p[] = "-p", o[] = "-o";
    char* argv[] = {name, p, port.data(), o, log.data(), nullptr};
    const int status = DiagtapMain(5, argv);
    fflush(stdout);
    _exit(status & 0xff);
  }
  close(out[1]);
  std::string printed;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0)
    printed.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(
      printed,
      "\nVemtra-logger v1.0.3\n\nLog file:" + dir.File("dm_log.bin") +
          "\nLog recording...\n\nPress any key to stop.\n"
          "Failed to allocate the read buffer: Cannot allocate memory \n");
  EXPECT_TRUE(FileExists(dir.File("dm_log.bin")));
}

}  // namespace

namespace {

// The whole program run in a child of the test, so that a test can lower
// a limit or arm a seam first; its output goes to a file.
class InProcessCapture {
 public:
  InProcessCapture(std::vector<std::string> args,
                   const std::function<void()>& setup) {
    const std::string out = dir_.File("out");
    pid_ = fork();
    if (pid_ == 0) {
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out_fd, 1);
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      setup();
      args.insert(args.begin(), "diagtap");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int status =
          DiagtapMain(static_cast<int>(args.size()), argv.data());
      fflush(stdout);
      _exit(status & 0xff);
    }
  }
  ~InProcessCapture() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output() const { return ReadText(dir_.File("out")); }
  bool WaitForOutput(const std::string& text) const {
    for (int i = 0; i < 4000; ++i) {
      if (output().find(text) != std::string::npos) return true;
      Pause();
    }
    return false;
  }
  // The exit status as a shell sees it, or -1 when it did not end in time.
  int Wait() {
    for (int i = 0; i < 4000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status)
                                 : 1000 + WTERMSIG(status);
      }
      Pause();
    }
    return -1;
  }
  void Signal(int sig) const { kill(pid_, sig); }

 private:
  // Not usleep: the unit tests count those instead of sleeping.
  static void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
  }
  TempDir dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

TEST(CaptureRun, AReadErrorOfAGonePortIsALossAndTheSamePathIsReopened) {
  const struct {
    int error;
    bool lost;
  } rows[] = {{EIO, true}, {ENXIO, true}, {ENODEV, true}, {EAGAIN, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(strerror(row.error));
    TempDir dir;
    PtyPair modem;
    const std::string log = dir.File("dm_log.bin");
    InProcessCapture run({"-p", modem.slave_path(), "-o", log}, [&] {
      gFailingReads = 1;
      gReadErrno = row.error;
    });
    const std::string lost = "Diag port " + modem.slave_path() +
                             " lost, waiting for it to return \n";
    const std::string back =
        "Diag port " + modem.slave_path() + " reconnected \n";
    if (row.lost) {
      ASSERT_TRUE(run.WaitForOutput(back)) << run.output();
    }
    ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n"));
    ASSERT_TRUE(modem.WaitRaw());
    const Bytes data = Pattern(5000, 1);
    modem.Write(data);
    ASSERT_TRUE(modem.WaitDrained());
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(run.output(), kBanner + Announce(log) +
                                (row.lost ? lost + back : "") + Total(5000));
    EXPECT_EQ(DescribeDifference(data, ReadFileBytes(log)), "");
  }
}

TEST(CaptureRun, TheReceivedBytesLimitEndsTheCaptureByItself) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  InProcessCapture run({"-p", modem.slave_path(), "-o", log},
                       [] { gLimitedReceviedLogSize = 5000; });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  Bytes fed = Pattern(4000, 2);
  modem.Write(fed);
  ASSERT_TRUE(modem.WaitDrained());
  const Bytes more = Pattern(4000, 3);
  modem.Write(more);
  fed.insert(fed.end(), more.begin(), more.end());
  // Below the limit it waits for more; past it, it ends without a signal.
  EXPECT_EQ(run.Wait(), 0);
  const Bytes captured = ReadFileBytes(log);
  ASSERT_GE(captured.size(), 5000u);
  ASSERT_LE(captured.size(), fed.size());
  EXPECT_EQ(
      DescribeDifference(
          Bytes(fed.begin(), fed.begin() + static_cast<long>(captured.size())),
          captured),
      "");
  EXPECT_EQ(run.output(), kBanner + Announce(log) +
                              "Received bytes limit of 5000 bytes reached \n" +
                              Total(captured.size()));
}

TEST(CaptureRun, TheReceivedBytesLimitReachedExactlyEndsTheCapture) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  InProcessCapture run({"-p", modem.slave_path(), "-o", log},
                       [] { gLimitedReceviedLogSize = 5000; });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  const Bytes fed = Pattern(5000, 4);
  modem.Write(Bytes(fed.begin(), fed.begin() + 3000));
  ASSERT_TRUE(modem.WaitDrained());
  modem.Write(Bytes(fed.begin() + 3000, fed.end()));
  // Nothing more comes: the limit met to the byte ends the run by itself.
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(DescribeDifference(fed, ReadFileBytes(log)), "");
  EXPECT_EQ(run.output(), kBanner + Announce(log) +
                              "Received bytes limit of 5000 bytes reached \n" +
                              Total(fed.size()));
}

TEST(CaptureRun, TotalsPastFourGiBAreCountedOnEveryTarget) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  // Started just below 4 GiB, where a 32-bit count would wrap to zero.
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-ml", "0"},
                       [] { gTotalReceiveBytes = (uint64_t{1} << 32) - 1000; });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  modem.Write(Pattern(5000, 4));
  ASSERT_TRUE(modem.WaitDrained());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  // (2^32 - 1000 + 5000) / 1024
  EXPECT_EQ(run.output(),
            kBanner + Announce(log) + "\nTotal log size 4194307K bytes\n");
}

TEST(CaptureRun, TheReceivedBytesLimitIsTheJournalsStopReason) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  const std::string journal = dir.File("j.jsonl");
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-j", journal},
                       [] { gLimitedReceviedLogSize = 5000; });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  modem.Write(Pattern(8000, 2));
  EXPECT_EQ(run.Wait(), 0);
  const Bytes raw = ReadFileBytes(journal);
  const std::string text(raw.begin(), raw.end());
  const size_t last_line = text.rfind('\n', text.size() - 2);
  ASSERT_NE(last_line, std::string::npos) << text;
  const std::string end = text.substr(last_line + 1);
  EXPECT_NE(end.find("\"type\":\"end\""), std::string::npos) << end;
  EXPECT_NE(end.find("\"reason\":\"limit\""), std::string::npos) << end;
  EXPECT_NE(end.find("\"status\":0,"), std::string::npos) << end;
  EXPECT_NE(end.find("\"limit_bytes\""), 0u);
  EXPECT_NE(text.find("\"limit_bytes\":5000,"), std::string::npos) << text;
}

// The syncs the run in a child made, in order, as the fsync wrap recorded
// them: "path<TAB>size" for a file, "path/" for a directory.
std::vector<std::string> Syncs(const std::string& record) {
  const Bytes raw = ReadFileBytes(record);
  std::vector<std::string> lines;
  std::string line;
  for (const unsigned char c : raw) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

// Waits until the record holds at least Count syncs.
bool WaitForSyncs(const std::string& record, size_t count) {
  for (int i = 0; i < 4000; ++i) {
    if (Syncs(record).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(Durability, APieceTheQuietPortAndTheEndReachTheDisk) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  const std::string record = dir.File("syncs");
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-mf", "1"},
                       [&] { gSyncRecord = record.c_str(); });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  // 1000 bytes, then the port is quiet: one sync after a second.
  modem.Write(Pattern(1000, 1));
  ASSERT_TRUE(WaitForSyncs(record, 1));
  // The next chunk passes the 1 KiB split size: the piece is synced under
  // the active file's name, before its rename, and then the directory.
  modem.Write(Pattern(700, 2));
  ASSERT_TRUE(WaitForSyncs(record, 4)) << JoinLines(Syncs(record));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(JoinLines(Syncs(record)),
            JoinLines({log + "\t1000", log + "\t1000", dir.path() + "/",
                       log + "\t700", log + "\t700"}));
  EXPECT_EQ(ReadFileBytes(dir.File("dm_log_00.bin")).size(), 1000u);
}

TEST(Durability, AnEarlierRunsActiveFileAndTheHandOverStateReachTheDisk) {
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  const std::string record = dir.File("syncs");
  const std::string ship = dir.File("ship");
  // An earlier run's piece not yet handed over, and its active file.
  WriteFileBytes(dir.File("dm_log_00.bin"), Pattern(300, 4));
  WriteFileBytes(log, Pattern(500, 3));
  const std::string state = "next 0 running -1\n";
  WriteFileBytes(dir.File("dm_log.handover"),
                 Bytes(state.begin(), state.end()));
  const std::string script = "#!/bin/sh\nexit 0\n";
  WriteFileBytes(ship, Bytes(script.begin(), script.end()));
  ASSERT_EQ(chmod(ship.c_str(), 0755), 0);
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-a", "-z", ship},
                       [&] { gSyncRecord = record.c_str(); });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  // The first hand-over starts in the capture loop; a stop before it would
  // sync the new active file ahead of its state (the number's, its copy's
  // and the first hand-over's).
  ASSERT_TRUE(WaitForSyncs(record, 8)) << JoinLines(Syncs(record));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  const std::vector<std::string> syncs = Syncs(record);
  // The state and the copy of its number are written under temporary
  // names nobody can guess: "<name>.new" and six letters.
  const std::string saved = dir.File("dm_log.handover.new");
  const std::string copied = dir.File("dm_log.handover.last.new");
  // The earlier active file is whole on the disk before it becomes piece
  // 01, and so is its name before the first hand-over's state; the state
  // file is whole before it takes its name, and the name before the
  // hand-over starts. When the hand-overs end against the stop varies.
  ASSERT_GE(syncs.size(), 4u) << JoinLines(syncs);
  EXPECT_EQ(JoinLines({syncs.begin(), syncs.begin() + 2}),
            JoinLines({log + "\t500", dir.path() + "/"}));
  // "next 0 running -1 last 2\n", the number kept before any hand-over.
  EXPECT_EQ(syncs[2].rfind(saved, 0), 0u) << JoinLines(syncs);
  EXPECT_EQ(syncs[2].substr(syncs[2].size() - 3), "\t25") << JoinLines(syncs);
  EXPECT_EQ(syncs[3], dir.path() + "/");
  int states = 0;
  int copies = 0;
  for (size_t n = 0; n < syncs.size(); ++n) {
    const bool copy = syncs[n].rfind(copied, 0) == 0;
    if (!copy && syncs[n].rfind(saved, 0) != 0) continue;
    ++(copy ? copies : states);
    ASSERT_LT(n + 1, syncs.size());
    EXPECT_EQ(syncs[n + 1], dir.path() + "/") << JoinLines(syncs);
  }
  // The new number, then each hand-over's start (before it, and with its
  // process group once it runs) and end; the number's copy once.
  EXPECT_EQ(states, 7) << JoinLines(syncs);
  EXPECT_EQ(copies, 1) << JoinLines(syncs);
  const Bytes kept = ReadFileBytes(dir.File("dm_log.handover.last"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "last 2\n");
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), log + "\t0"), 1)
      << JoinLines(syncs);
  const Bytes last = ReadFileBytes(dir.File("dm_log.handover"));
  EXPECT_EQ(std::string(last.begin(), last.end()),
            "next 2 running -1 last 2\n");
}

TEST(HandOver, AnActiveFileLeftWithoutAnyStateIsHandedOverAtTheNextStart) {
  // A run with -a and -z killed before its first hand-over left its active
  // file and no state: the next start closes the file as a piece, which no
  // run has handed over yet.
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  WriteFileBytes(log, Pattern(500, 5));
  const std::string ship = dir.File("ship");
  const std::string script = "#!/bin/sh\ncp -- \"$1\" \"$1.shipped\"\n";
  WriteFileBytes(ship, Bytes(script.begin(), script.end()));
  ASSERT_EQ(chmod(ship.c_str(), 0755), 0);
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-a", "-z", ship},
                       [] {});
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  // Killed as the first run was: the state must be on the disk already.
  EXPECT_TRUE(FileExists(dir.File("dm_log.handover")));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("dm_log_00.bin.shipped")), Pattern(500, 5));
}

TEST(CaptureRun, TheFreeSpaceIsLookedAtOnceASecondWithinAPiece) {
  // The disk fills from elsewhere while the active file is far from its
  // split size: only the look once a second sees it.
  TempDir dir;
  PtyPair modem;
  const std::string log = dir.File("dm_log.bin");
  const std::string free_file = dir.File("free");
  const auto set_free = [&](const std::string& bytes) {
    WriteFileBytes(free_file, Bytes(bytes.begin(), bytes.end()));
  };
  set_free(std::to_string(100 << 20));
  InProcessCapture run({"-p", modem.slave_path(), "-o", log, "-free", "1"},
                       [&] { gFreeSpaceFile = free_file.c_str(); });
  ASSERT_TRUE(run.WaitForOutput("Press any key to stop.\n")) << run.output();
  modem.Write(Pattern(3000, 6));
  ASSERT_TRUE(modem.WaitDrained());
  set_free("102400");
  modem.Write(Pattern(10, 7));
  ASSERT_TRUE(run.WaitForOutput("Free space of " + log +
                                " below 1M bytes, no piece of this run left "
                                "to remove \n"))
      << run.output();
  EXPECT_NE(run.Wait(), -1);
  EXPECT_EQ(ReadFileBytes(log).size(), 3010u);
}

}  // namespace
