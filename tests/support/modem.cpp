/*
 * Starts the simulator with its standard output on a pipe, takes the first line as the port's
 * path, and reaps the process later. A positive pid_ marks a child not yet reaped, and both Wait
 * and the destructor go by it.
 */
#include "modem.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <sstream>
#include <thread>

namespace {

long long NowMs() {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<long long>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

}  // namespace

ModemSim::ModemSim(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::istringstream emulator(DIAGTAP_TEST_EMULATOR);
  std::vector<std::string> words{std::istream_iterator<std::string>(emulator),
                                 std::istream_iterator<std::string>()};
  words.push_back(DIAGTAP_MODEM_SIM);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Lets read return 0 if the simulator exits before it prints a line, instead of waiting out the
  // deadline.
  close(out[1]);
  // The first line is the port's path.
  const long long deadline = NowMs() + 20000;
  std::string line;
  while (NowMs() < deadline && line.find('\n') == std::string::npos) {
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t n = read(out[0], c, sizeof(c));
    if (n <= 0) break;
    line.append(c, static_cast<size_t>(n));
  }
  close(out[0]);
  const size_t end = line.find('\n');
  // A line cut short, without its newline, is not taken as a path, and port_ stays empty.
  if (end != std::string::npos) port_ = line.substr(0, end);
}

ModemSim::~ModemSim() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ModemSim::Wait(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Keeps the destructor from signalling a pid that may be in use again. A second Wait then
      // returns -1 at once.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    // Checked after waitpid, so a timeout of 0 still looks once. On a timeout the child keeps
    // running until the destructor kills it.
    if (NowMs() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}
