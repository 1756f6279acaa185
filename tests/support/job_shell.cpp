/*
 * Runs a program as a job of a small shell process on a pseudo-terminal, so that a test can move
 * it between foreground and background. The constructor forks the shell, which leads a new
 * session, forks the program into its own process group and then serves one-byte commands. The
 * reply pipe carries the program's pid first, then an echo of each command, and 'E' with the wait
 * status once the program ends. The test types through the master side, and reads the program's
 * output from a file, not from the terminal.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// The shell's side: leads the session, starts the program, obeys the
// test's commands ('F' foreground, 'B' take back) and reports the
// program's pid, then its end, on the reply pipe.
[[noreturn]] void RunShell(const std::string& terminal_path,
                           const std::vector<char*>& argv,
                           const std::string& cwd, const std::string& out_path,
                           bool foreground, int command_fd, int reply_fd) {
  // The new session has no controlling terminal, so the open below, without O_NOCTTY, makes this
  // one it. tcsetpgrp needs that.
  setsid();
  const int terminal = open(terminal_path.c_str(), O_RDWR);
  if (terminal < 0) _exit(120);
  // As a shell does: it moves the terminal from the background.
  signal(SIGTTOU, SIG_IGN);
  const pid_t program = fork();
  if (program == 0) {
    // Set here and again in the shell, so the group exists whichever process runs first.
    setpgid(0, 0);
    if (foreground) tcsetpgrp(terminal, getpid());
    // An ignored signal stays ignored across exec, and the program would then not stop when it
    // touches the terminal from the background. It is reset after tcsetpgrp, which needs it
    // ignored.
    signal(SIGTTOU, SIG_DFL);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(terminal, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Drops the inherited pipe ends and the spare terminal descriptor before exec; 0 to 2 were set
    // just above.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(program, program);
  if (foreground) tcsetpgrp(terminal, program);
  if (write(reply_fd, &program, sizeof(program)) != sizeof(program)) _exit(121);
  bool reported = false;
  for (;;) {
    pollfd p = {command_fd, POLLIN, 0};
    // The 5 ms timeout also paces the check for the program's end below.
    if (poll(&p, 1, 5) > 0) {
      char c = 0;
      // End of file means that the test closed its end, which is how the destructor stops the
      // shell.
      if (read(command_fd, &c, 1) != 1) break;
      tcsetpgrp(terminal, c == 'F' ? program : getpgrp());
      if (write(reply_fd, &c, 1) != 1) _exit(122);
    }
    int status = 0;
    // Without WUNTRACED a stopped program does not count as ended. After the end is reported the
    // loop keeps answering commands.
    if (!reported && waitpid(program, &status, WNOHANG) == program) {
      reported = true;
      const char end = 'E';
      if (write(reply_fd, &end, 1) != 1 ||
          write(reply_fd, &status, sizeof(status)) != sizeof(status)) {
        _exit(123);
      }
    }
  }
  _exit(0);
}

// The timeout covers all n bytes together, not one read. End of file and read errors give false at
// once.
bool ReadFully(int fd, void* buf, size_t n, int timeout_ms) {
  auto* at = static_cast<char*>(buf);
  const long long deadline = NowMs() + timeout_ms;
  while (n > 0) {
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = read(fd, at, n);
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

JobShell::JobShell(const std::vector<std::string>& args, const std::string& cwd,
                   bool foreground) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    Fail("posix_openpt");
  }
  const std::string terminal_path = ptsname(master_);
  int command[2], reply[2];
  if (pipe(command) != 0 || pipe(reply) != 0) Fail("pipe");

  std::vector<std::string> argv_strings;
  std::istringstream emulator(DIAGTAP_TEST_EMULATOR);
  for (std::string word; emulator >> word;) argv_strings.push_back(word);
  argv_strings.push_back(ProgramPath());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_strings is complete, since a later push_back could move the
  // strings.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out_path = out_dir_.File("out");
  shell_ = fork();
  if (shell_ < 0) Fail("fork");
  if (shell_ == 0) {
    close(command[1]);
    close(reply[0]);
    close(master_);
    RunShell(terminal_path, argv, cwd, out_path, foreground, command[0],
             reply[1]);
  }
  // With the parent's copy of the reply pipe's write end closed too, a shell that dies early shows
  // as end of file instead of a full timeout.
  close(command[0]);
  close(reply[1]);
  command_fd_ = command[1];
  reply_fd_ = reply[0];
  if (!ReadFully(reply_fd_, &pid_, sizeof(pid_), 20000)) Fail("job start");
}

JobShell::~JobShell() {
  // The order matters: closing the command pipe ends the shell's loop, and waiting for the shell
  // before that would hang. exited_ guards against signalling a pid that was reaped and may be in
  // use again.
  if (!exited_ && pid_ > 0) kill(pid_, SIGKILL);
  if (command_fd_ >= 0) close(command_fd_);
  if (shell_ > 0) waitpid(shell_, nullptr, 0);
  if (reply_fd_ >= 0) close(reply_fd_);
  if (master_ >= 0) close(master_);
}

void JobShell::Command(char c) {
  if (write(command_fd_, &c, 1) != 1) Fail("shell command");
  char ack = 0;
  // If the program ended before the command was served, 'E' is read here in place of the echo, and
  // this throws.
  if (!ReadFully(reply_fd_, &ack, 1, 20000) || ack != c) Fail("shell reply");
}

void JobShell::Foreground() { Command('F'); }
void JobShell::TakeBack() { Command('B'); }

void JobShell::Type(const std::string& text) const {
  if (write(master_, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    Fail("type");
  }
}

void JobShell::Signal(int sig) const { kill(pid_, sig); }

bool JobShell::WaitStopped(int timeout_ms) const {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may contain some itself, so the last one is
    // sought. In "42 (a) b) T 1" the state is two characters after the second ')'.
    const size_t close_paren = text.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < text.size() &&
        text[close_paren + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool JobShell::WaitCanonical(bool canonical, int timeout_ms) const {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    termios t;
    // On the master side this reads the settings the program made on the terminal.
    if (tcgetattr(master_, &t) == 0 &&
        ((t.c_lflag & ICANON) != 0) == canonical) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string JobShell::output() const {
  std::ifstream in(out_dir_.File("out"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool JobShell::WaitForOutput(const std::string& text, int timeout_ms) const {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int JobShell::Wait(int timeout_ms) {
  // Replies to commands have all been read; what comes now is the end.
  char end = 0;
  int status = 0;
  if (!ReadFully(reply_fd_, &end, 1, timeout_ms) || end != 'E' ||
      !ReadFully(reply_fd_, &status, sizeof(status), 1000)) {
    kill(pid_, SIGKILL);
    return -1;
  }
  exited_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Keeps signals apart from exit statuses, which end at 255: SIGKILL, 9, gives 1009.
  return 1000 + WTERMSIG(status);
}
