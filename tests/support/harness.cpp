/*
 * Runs the program under test as a child process and gives the tests both ends of its world: a pty
 * in place of the modem, its standard input, its output and its files. A test writes to the pty's
 * master, waits on the slave until the queue stays empty, then signals the child and collects its
 * status. The child's output is gathered by a reader thread into a buffer shared under a mutex,
 * which the waiting methods search. Failed system calls in the setup throw, while timeouts are
 * reported through return values.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The monotonic clock keeps the deadlines right when the wall clock is set during a test.
long long NowMs() {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<long long>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// Called from a destructor, so a failed removal is printed and not thrown.
void RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error)
    fprintf(stderr, "remove %s: %s\n", path.c_str(), error.message().c_str());
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in),
          std::istream_iterator<std::string>()};
}

}  // namespace

// mkdtemp writes the chosen name over the X characters in place, which is why it gets a writable,
// terminated copy of the template.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base ? base : "/tmp") + "/diagtap-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Fail("mkdtemp");
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

// A refused mount does not throw; it is remembered in mounted_, so that the destructor unmounts
// only what was mounted here.
SmallFs::SmallFs(const std::string& options) {
  mounted_ =
      mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFs::~SmallFs() {
  // This runs before the members are destroyed, so the mount is off the directory by the time dir_
  // goes. MNT_DETACH succeeds even while something still has a file open there.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

// The test keeps the slave open too: its settings and queue are read through it, and the terminal
// does not hang up when the program closes its own descriptor. O_NOCTTY keeps either end from
// becoming the test's controlling terminal.
PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    Fail("posix_openpt");
  }
  slave_path_ = ptsname(master_);
  slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ < 0) Fail("open slave");
}

PtyPair::~PtyPair() {
  CloseMaster();
  CloseSlave();
}

// Returns only once the kernel has taken every byte. The descriptor blocks when the queue is full,
// so more data than fits needs a program that is reading.
void PtyPair::Write(const Bytes& data) const {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(master_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write master");
    }
    done += static_cast<size_t>(n);
  }
}

// Writes as much as is taken and returns that count, giving up once the pty has had no room for
// stall_ms. The limit starts anew after each write, so it bounds a stall and not the whole call.
size_t PtyPair::Offer(const Bytes& data, int stall_ms) const {
  const int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  size_t done = 0;
  while (done < data.size()) {
    pollfd p = {master_, POLLOUT, 0};
    if (poll(&p, 1, stall_ms) <= 0) break;
    const ssize_t n = write(master_, data.data() + done, data.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
  }
  fcntl(master_, F_SETFL, flags);
  return done;
}

// Terminal settings belong to the terminal and not to a descriptor, so the slave held here shows
// what the program set through its own.
bool PtyPair::Raw() const {
  termios t;
  return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0;
}

bool PtyPair::WaitRaw(int timeout_ms) const {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (Raw()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool PtyPair::WaitDrained(int timeout_ms) const {
  const long long deadline = NowMs() + timeout_ms;
  // Counts empty polls in a row, and one that finds data sets it back to 0. Ten polls have nine
  // sleeps of 5 ms between them, so a timeout under about 45 ms cannot succeed.
  int quiet = 0;
  while (NowMs() < deadline) {
    // Unlike FIONREAD, a poll first moves bytes still in transit inside the
    // kernel into the line's queue, so "nothing to read" means the program
    // has taken every byte written so far.
    pollfd p = {slave_, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    quiet = (p.revents & POLLIN) == 0 ? quiet + 1 : 0;
    // Empty for ~50 ms in a row: the program has taken everything.
    if (quiet >= 10) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int PtyPair::Queued(int fd) {
  // A write to one side reaches the other's queue through a kernel work
  // item; FIONREAD alone may run before it. A poll waits for that work.
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return -1;
  int queued = -1;
  if (ioctl(fd, FIONREAD, &queued) != 0) return -1;
  return queued;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  // Forgetting the number makes the destructor's second call do nothing; otherwise it could close
  // an unrelated file that was given the same number since.
  master_ = -1;
}

void PtyPair::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

// Waits for the program to empty the queue after each step, so that one read cannot span two
// steps: 10 bytes in steps of 4 go as 4, 4 and 2. The step must be above zero, or the loop would
// not advance.
bool FeedInSteps(const PtyPair& modem, const Bytes& data, size_t step) {
  for (size_t at = 0; at < data.size(); at += step) {
    const size_t n = std::min(step, data.size() - at);
    modem.Write(Bytes(data.begin() + static_cast<long>(at),
                      data.begin() + static_cast<long>(at + n)));
    if (!modem.WaitDrained()) return false;
  }
  return true;
}

// symlink refuses an existing name, so the new link is made beside the old one and renamed over
// it. The rename is atomic: whoever opens the link finds the old target or the new one, never a
// missing name. A leftover of an earlier try is unlinked first.
bool PointLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  unlink(fresh.c_str());
  return symlink(target.c_str(), fresh.c_str()) == 0 &&
         rename(fresh.c_str(), link.c_str()) == 0;
}

// stat follows links, so a link to a device shows the numbers of the device itself, as in
// "/dev/null (1:3)".
std::string DeviceText(const std::string& path) {
  struct stat node = {};
  if (stat(path.c_str(), &node) != 0) return path + " (?)";
  return path + " (" + std::to_string(major(node.st_rdev)) + ":" +
         std::to_string(minor(node.st_rdev)) + ")";
}

std::string ProgramPath() { return DIAGTAP_BIN; }

std::string SourceFile(const std::string& relative) {
  return std::string(DIAGTAP_SOURCE_DIR) + "/" + relative;
}

// Everything the child needs is prepared before the fork, as the test may have other threads: one
// of them could hold the allocator's lock at that moment, and nobody would release it in the
// child.
Program::Program(const std::vector<std::string>& args, const std::string& cwd,
                 Launch launch) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) Fail("pipe");
  int child_stdin = -1;
  std::string terminal_path;
  switch (launch.stdin_kind) {
    case StdinKind::kPipe: {
      int in_pipe[2];
      if (pipe(in_pipe) != 0) Fail("pipe");
      child_stdin = in_pipe[0];
      stdin_fd_ = in_pipe[1];
      break;
    }
    // For the background kind child_stdin stays -1 here: the child has to open the terminal
    // itself, after setsid, to get it as its controlling terminal.
    case StdinKind::kPty:
    case StdinKind::kBackgroundTerminal:
      stdin_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (stdin_fd_ < 0 || grantpt(stdin_fd_) != 0 ||
          unlockpt(stdin_fd_) != 0) {
        Fail("posix_openpt");
      }
      terminal_path = ptsname(stdin_fd_);
      if (launch.stdin_kind == StdinKind::kPty) {
        child_stdin = open(terminal_path.c_str(), O_RDWR | O_NOCTTY);
        if (child_stdin < 0) Fail("open pty");
      }
      break;
    case StdinKind::kDevNull:
      child_stdin = open("/dev/null", O_RDONLY);
      if (child_stdin < 0) Fail("open /dev/null");
      break;
    case StdinKind::kClosed:
      break;
    case StdinKind::kFile: {
      char path[] = "/tmp/diagtap-stdin-XXXXXX";
      child_stdin = mkstemp(path);
      if (child_stdin < 0) Fail("mkstemp");
      // The open descriptor keeps the file alive without its name, so nothing is left to clean up.
      unlink(path);
      if (write(child_stdin, launch.stdin_text.data(),
                launch.stdin_text.size()) !=
          static_cast<ssize_t>(launch.stdin_text.size())) {
        Fail("write stdin file");
      }
      // The child inherits the file offset along with the descriptor; without the rewind it would
      // start at the end and read nothing.
      lseek(child_stdin, 0, SEEK_SET);
      break;
    }
  }
  // Type writes to stdin_fd_, which only the pipe and the two terminal kinds have set.
  if (!launch.type_ahead.empty()) {
    Type(launch.type_ahead);
    // Typed ahead means in the terminal's queue before the program starts,
    // not still in transit inside the kernel.
    if (child_stdin >= 0) (void)PtyPair::Queued(child_stdin);
  }
  if (launch.console_stalled) {
    // The smallest pipe: a few lines fill it.
    fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);
    // Set before the reader thread starts, so that not a byte is drained until ResumeOutput.
    output_paused_ = true;
  }

  // An emulator's words, if there are any, come first and the program becomes its argument; with
  // none, SplitWords gives an empty list and argv[0] is the program.
  std::vector<std::string> argv_strings = SplitWords(DIAGTAP_TEST_EMULATOR);
  argv_strings.push_back(ProgramPath());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_strings, which must not grow or change from here on.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Made before the fork: the child only points environ at it.
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  if (!launch.path_prefix.empty()) {
    const char* path = getenv("PATH");
    for (char** var = environ; *var != nullptr; ++var) {
      if (strncmp(*var, "PATH=", 5) != 0) env_strings.emplace_back(*var);
    }
    // The prefix is joined as it stands, so it has to bring its own colon: "/x:" before "/usr/bin"
    // gives "/x:/usr/bin". The old PATH was left out above, so the child sees a single one.
    env_strings.push_back("PATH=" + launch.path_prefix +
                          (path != nullptr ? path : ""));
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
  }

  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    // A session of its own: signals meant for the test's terminal do not
    // reach it, and a pty on its standard input is not its controlling
    // terminal unless the test asks for that.
    setsid();
    if (launch.stdin_kind == StdinKind::kBackgroundTerminal) {
      // Opening a terminal without O_NOCTTY makes it the controlling one;
      // a second process group then takes the foreground.
      child_stdin = open(terminal_path.c_str(), O_RDWR);
      if (child_stdin < 0) _exit(125);
      const pid_t holder = fork();
      if (holder == 0) {
        setpgid(0, 0);
        // Holds nothing of the program's, so its output ends with it.
        for (int fd = 0; fd < 1024; ++fd) close(fd);
        for (;;) pause();
      }
      // Parent and child both set the group, since either may run first and tcsetpgrp fails for a
      // group that does not exist yet.
      setpgid(holder, holder);
      // Changing the foreground group from the background raises SIGTTOU, which would stop this
      // process. The default is put back afterwards because an ignored signal stays ignored across
      // the exec.
      signal(SIGTTOU, SIG_IGN);
      if (tcsetpgrp(child_stdin, holder) != 0) _exit(124);
      signal(SIGTTOU, SIG_DFL);
    }
    if (child_stdin >= 0) {
      dup2(child_stdin, 0);
    } else {
      close(0);
    }
    dup2(out_pipe[1], 1);
    if (launch.stderr_file.empty()) {
      dup2(out_pipe[1], 2);
    } else {
      const int err = open(launch.stderr_file.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || dup2(err, 2) < 0) _exit(121);
    }
    // Besides the spare copies this closes the test's end of the child's own input pipe; while the
    // child held that, closing it in the test would not give end of file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A test runner may have been started with these signals ignored, and the exec would pass that
    // on to the program.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, launch.ignore_hangup ? SIG_IGN : SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // The mounts are made private first, so that the replaced /etc/group is seen by this child
    // alone. This needs privileges and so comes before the change of user.
    if (!launch.group_file.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(launch.group_file.c_str(), "/etc/group", nullptr, MS_BIND,
               nullptr) != 0)) {
      _exit(120);
    }
    // Out of the bounding set, they are not given back by the exec.
    if (launch.without_dac_override &&
        (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
      _exit(122);
    }
    // The user goes last: once it is no longer root, the process may not change its groups. Zero
    // means to stay as the current user.
    if (launch.as_user != 0 &&
        (setgroups(0, nullptr) != 0 ||
         setresgid(launch.as_user, launch.as_user, launch.as_user) != 0 ||
         setresuid(launch.as_user, launch.as_user, launch.as_user) != 0)) {
      _exit(119);
    }
    if (!env.empty()) environ = env.data();
    execvp(argv[0], argv.data());
    // The codes from 119 to 127 tell which step of the setup failed, and Wait returns them like a
    // status of the program's own. _exit skips the test's exit handlers and its buffered output,
    // both copied by the fork.
    _exit(127);
  }
  // While the test held this write end, the reader would never see the end of the output.
  close(out_pipe[1]);
  if (child_stdin >= 0) close(child_stdin);
  stdout_fd_ = out_pipe[0];
  reader_ = std::thread([this] { ReadOutput(); });
}

// A child that Wait has not reaped is killed and reaped here. The reader is stopped before its
// descriptor is closed.
Program::~Program() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  StopReader();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

void Program::ReadOutput() {
  char buf[4096];
  while (!stop_reader_) {
    if (output_paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p = {stdout_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_reader_ again even when the program prints
    // nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(stdout_fd_, buf, sizeof(buf));
    std::lock_guard<std::mutex> lock(mutex_);
    // An error ends the output as end of file does; the waiters are woken so that they need not
    // sit out their timeouts.
    if (n <= 0) {
      output_ended_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

void Program::StopReader() {
  if (!reader_.joinable()) return;
  {
    // What the program printed before it ended is still in the pipe.
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit is for a pipe that some descendant of the program still holds open, where no end
    // would come. A reader that is still paused does not reach the end either and costs the full
    // two seconds.
    changed_.wait_for(lock, std::chrono::seconds(2),
                      [this] { return output_ended_; });
  }
  stop_reader_ = true;
  reader_.join();
}

std::string Program::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// Searches all output since the start, so text printed before the call counts as well. The end of
// the output also wakes it, and then the last search decides.
bool Program::WaitForOutput(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return output_.find(text) != std::string::npos || output_ended_;
  });
  return output_.find(text) != std::string::npos;
}

// Returns the exit code, 1000 plus the signal for a killed program (SIGKILL gives 1009), or -1
// after killing one that outlived the timeout. Exit codes end at 255, so the ranges cannot meet.
// Setting exited_ keeps the destructor from signalling a process number that may have been reused.
int Program::Wait(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      StopReader();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 1000 + WTERMSIG(status);
    }
    if (NowMs() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      StopReader();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Program::Signal(int sig) const { kill(pid_, sig); }

void Program::ResumeOutput() { output_paused_ = false; }

// The reader is joined before the close, or it might go on polling a number that another file has
// taken. With no reader left, the program's next write to the pipe fails.
void Program::CloseOutput() {
  stop_reader_ = true;
  if (reader_.joinable()) reader_.join();
  close(stdout_fd_);
  stdout_fd_ = -1;
}

void Program::Type(const std::string& text) const {
  if (write(stdin_fd_, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    Fail("type");
  }
}

// The bytes depend on the seed and the position but not on n, so a shorter pattern is a prefix of
// a longer one. With offset 0 a run begins 0, 167, 78, the last being 334 - 256.
Bytes Pattern(size_t n, unsigned seed) {
  Bytes out(n);
  // Each run of 256 bytes holds every byte value once (an odd multiplier
  // and an offset permute them), the offset changing from run to run.
  unsigned key = seed * 2654435761u;
  for (size_t i = 0; i < n; ++i) {
    if ((i & 0xff) == 0) key = key * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>((i & 0xff) * 167u + (key >> 16));
  }
  return out;
}

// A file that cannot be opened reads as empty; FileExists tells the two apart.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Joins the numbered pieces in order and then the active file. It stops at the first missing
// number, so pieces beyond a gap are left out and show up as missing bytes.
Bytes CapturedStream(const std::string& dir, const std::string& name,
                     const std::string& ext, int* pieces) {
  Bytes all;
  int n = 0;
  for (;; ++n) {
    char numbered[64];
    snprintf(numbered, sizeof(numbered), "_%02d.", n);
    const std::string path = dir + "/" + name + numbered + ext;
    if (!FileExists(path)) break;
    const Bytes piece = ReadFileBytes(path);
    all.insert(all.end(), piece.begin(), piece.end());
  }
  if (pieces != nullptr) *pieces = n;
  const std::string active = dir + "/" + name + (ext.empty() ? "" : "." + ext);
  const Bytes last = ReadFileBytes(active);
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

// When one side is a prefix of the other, the offset is the shorter length: "abc" against "ab"
// differs at 2, with 1 byte missing.
std::string DescribeDifference(const Bytes& expected, const Bytes& actual) {
  if (expected == actual) return "";
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
    ++i;
  }
  std::ostringstream out;
  out << "expected " << expected.size() << " bytes, got " << actual.size()
      << "; first difference at offset " << i;
  if (actual.size() < expected.size()) {
    out << " (" << expected.size() - actual.size() << " bytes missing)";
  }
  return out.str();
}

// Swaps descriptor 1 itself, so direct writes are caught along with printf. The first flush keeps
// earlier text out of the file; the second must come before the descriptor is restored, or the
// tail would go to the real output.
std::string CaptureStdout(const std::function<void()>& fn) {
  fflush(stdout);
  FILE* tmp = tmpfile();
  if (tmp == nullptr) Fail("tmpfile");
  const int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) text.append(buf, n);
  fclose(tmp);
  return text;
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // searched for; two characters on, the third field begins.
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at the third; utime and stime are 14 and 15.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stod(field);
    if (index == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // The fields count clock ticks: 150 and 50 at 100 a second make 2 seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

FifoReader::FifoReader(const std::string& path)
    : thread_([this, path] {
        // Opening a FIFO for reading blocks until a writer opens it, so it happens on the thread
        // and the test can go on to start that writer.
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
          received_.insert(received_.end(), buf, buf + n);
        }
        close(fd);
      }) {}

FifoReader::~FifoReader() {
  if (thread_.joinable()) thread_.join();
}

// Returns once the writers have closed the FIFO. The join also makes the bytes readable without a
// lock, as the thread has ended by then.
const Bytes& FifoReader::Finish() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

// Takes the first number from the given one on that /etc/passwd does not list: with 1000 and 1001
// taken, 1000 gives 1002. Lines with fewer than three fields are passed over.
uid_t UnusedUid(uid_t from) {
  std::set<uid_t> taken;
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    std::istringstream fields(line);
    std::string name, password, uid;
    if (std::getline(fields, name, ':') &&
        std::getline(fields, password, ':') && std::getline(fields, uid, ':')) {
      taken.insert(static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)));
    }
  }
  uid_t uid = from;
  while (taken.count(uid) != 0) ++uid;
  return uid;
}
