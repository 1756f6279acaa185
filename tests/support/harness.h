// Test support: temporary directories, pseudo-terminals standing in for the
// modem, the real program run as a child, and byte streams to compare.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

// What the program prints around a capture.
inline const std::string kBanner = "\nVemtra-logger v1.0.3\n";
inline const std::string kReady = "\nPress any key to stop.\n";
inline std::string Announce(const std::string& log) {
  return "\nLog file:" + log + "\nLog recording...\n" + kReady;
}
inline std::string Total(uint64_t bytes) {
  return "\nTotal log size " + std::to_string(bytes / 1024) + "K bytes\n";
}
// The usage text that -h prints (after the banner when run).
inline const std::string kUsage =
    "./diagtap [-p port] [-b baurate] [-o output] [-mf size] [-h]\n"
    "\n"
    "Command Options:\n"
    "=========================================\n"
    "-p port: device (e.g.: \"/dev/ttyACM1\")\n"
    "-b baurate: set baurate - default is 921600 if not specified\n"
    "-o output: log file name - default is \"dm_log.bin\" if not specified\n"
    "-mf size: Set the desired size(K bytes) for splitting the log file, the "
    "default size is 500M bytes\n"
    "-mn count: Keep at most count numbered pieces of this run, removing the "
    "oldest\n"
    "-free size: Keep at least size M bytes free on the log's filesystem, "
    "removing this run's oldest pieces\n"
    "-a: Keep earlier runs: number on after the highest piece already there\n"
    "-z program: Hand each closed piece to program, its path the only "
    "argument\n"
    "-ml size: Stop after size M bytes received, 0 for no limit - default is "
    "2147483647 bytes\n"
    "-s file: Send the requests in this file to the modem before logging\n"
    "-w: Wait for the port to appear if it does not exist yet\n"
    "-j journal: append a journal of the run (JSON Lines) to this file - none "
    "if not specified\n"
    "-frame hdlc: Count the modem's HDLC frames and cut pieces at frame ends\n"
    "-tap path: Offer the captured bytes live to clients of a Unix socket made at path\n"
    "-mt seconds: Also close the log file at every multiple of seconds on the UTC clock (1 to 604800)\n"
    "\n";

// Whether the tests run the program under an emulator.
inline bool UnderEmulator() {
  return std::string(DIAGTAP_TEST_EMULATOR).size() > 0;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A pty pair: the test writes the modem's bytes into the master; the
// program reads the slave. The test keeps a slave descriptor of its own so
// that it can see what the program has not read yet.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return slave_path_; }
  void Write(const Bytes& data) const;
  // Writes as much of data as the program takes, giving up once it has
  // taken nothing for stall_ms (it stopped reading); the bytes written.
  size_t Offer(const Bytes& data, int stall_ms = 500) const;
  // Whether the program has made the line raw (its port is ready).
  bool Raw() const;
  // Waits until Raw().
  bool WaitRaw(int timeout_ms = 20000) const;
  // Waits until the slave's input queue stays empty for a moment.
  bool WaitDrained(int timeout_ms = 20000) const;
  // Bytes waiting to be read on fd (the master or the slave), counting
  // those the kernel still has in transit; -1 on failure.
  static int Queued(int fd);
  // Closes the master (a hang-up for whoever holds the slave).
  void CloseMaster();
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

enum class StdinKind {
  kDevNull,
  kPipe,
  kPty,
  // The program's controlling terminal, held by another foreground group,
  // as for a job started with "&".
  kBackgroundTerminal,
  kClosed,
  // A regular file holding stdin_text.
  kFile,
};

struct Launch {
  // Implicit, so that {StdinKind::kPty} reads as a launch.
  Launch(StdinKind kind = StdinKind::kDevNull) : stdin_kind(kind) {}
  StdinKind stdin_kind;
  // Started with SIGHUP ignored, as nohup does.
  bool ignore_hangup = false;
  // Typed on the terminal (kPty) before the program starts.
  std::string type_ahead;
  std::string stdin_text;
  // Standard output is a small pipe that nobody reads until
  // ResumeOutput(): a console that stalls.
  bool console_stalled = false;
  // Root without the right to pass file modes: a node of another owner
  // with mode 0600 is closed to it, as a fresh one is to a user.
  bool without_dac_override = false;
  // Put in front of the program's PATH ("dir:dir:"), for a program it
  // starts by a bare name.
  std::string path_prefix;
  // Standard error into this file instead of the output pipe, for a test
  // that tells the two apart.
  std::string stderr_file;
  // Seen by the program as /etc/group (bound there in a mount namespace
  // of its own), for a group with members the machine's file lacks.
  std::string group_file;
  // Run as this user (its own group, no others) in place of the test's:
  // a service user's capture.
  uid_t as_user = 0;
};

// A decoder reading a FIFO to its end on a thread of its own, from the
// moment it is made.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  // Waits until the writer has closed the FIFO; what was read.
  const Bytes& Finish();

 private:
  Bytes received_;
  std::thread thread_;
};

// A small tmpfs mounted on a fresh directory (for full-disk and
// out-of-inodes faults); mounted() is false where mounting is not allowed.
class SmallFs {
 public:
  explicit SmallFs(const std::string& options);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// The real program, run as a child with its standard output on a pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& cwd,
          Launch launch = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  // Reads standard output until it holds text; false on timeout or end.
  bool WaitForOutput(const std::string& text, int timeout_ms = 20000);
  // Waits for the exit; the status as a shell sees it, or 1000 + signal,
  // or -1 on timeout (the child is then killed).
  int Wait(int timeout_ms = 20000);
  // Everything the program printed so far (read continuously, so that a
  // chatty program never blocks on a full pipe).
  std::string output() const;
  void Signal(int sig) const;
  // Sends bytes to the program's standard input (pipe or pty).
  void Type(const std::string& text) const;
  // Starts reading a stalled console.
  void ResumeOutput();
  // Closes the reading end of standard output: the console goes away.
  void CloseOutput();
  int stdin_fd() const { return stdin_fd_; }

 private:
  void ReadOutput();
  void StopReader();
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool output_ended_ = false;
  std::atomic<bool> stop_reader_{false};
  std::atomic<bool> output_paused_{false};
  std::thread reader_;
  bool exited_ = false;
};

// The program as a job of a shell on a real controlling terminal. A helper
// process leads the terminal's session as a shell does; the program is its
// child in a process group of its own, so job control works as it does
// under a real shell (stops, SIGTTOU). The test plays the shell's part:
// moving the terminal between the groups, its settings through the master.
class JobShell {
 public:
  JobShell(const std::vector<std::string>& args, const std::string& cwd,
           bool foreground);
  ~JobShell();
  JobShell(const JobShell&) = delete;
  JobShell& operator=(const JobShell&) = delete;
  pid_t pid() const { return pid_; }
  // The terminal's master: typing, and the line settings.
  int terminal() const { return master_; }
  // Gives the terminal to the program's group ("fg" before its SIGCONT).
  void Foreground();
  // Takes the terminal back for the shell's group (after a stop).
  void TakeBack();
  void Type(const std::string& text) const;
  void Signal(int sig) const;
  // Waits until the program is stopped by job control.
  bool WaitStopped(int timeout_ms = 20000) const;
  // Waits until the terminal's canonical mode is as given.
  bool WaitCanonical(bool canonical, int timeout_ms = 20000) const;
  bool WaitForOutput(const std::string& text, int timeout_ms = 20000) const;
  std::string output() const;
  // As Program::Wait.
  int Wait(int timeout_ms = 20000);

 private:
  void Command(char c);
  TempDir out_dir_;
  int master_ = -1;
  pid_t shell_ = -1;
  pid_t pid_ = -1;
  int command_fd_ = -1;
  int reply_fd_ = -1;
  bool exited_ = false;
};

// Writes data into the modem in steps of at most step bytes, each read by
// the program before the next is written (so no read spans two steps);
// false when the program stopped reading.
bool FeedInSteps(const PtyPair& modem, const Bytes& data, size_t step);

// Points link at target in one step, as udev does (a fresh link renamed
// over the old one); false when that failed.
bool PointLink(const std::string& link, const std::string& target);

// A device as the reconnect line names it: "<path> (major:minor)".
std::string DeviceText(const std::string& path);
// The line of a port that came back as another device than it was.
inline std::string ReconnectedTo(const std::string& port,
                                 const std::string& now_text,
                                 const std::string& was_text) {
  return "Diag port " + port + " reconnected to another device: " + now_text +
         ", was " + was_text + " \n";
}

// The program's path; empty arguments list means just the binary.
std::string ProgramPath();
// A file of the source tree, by its path from the top.
std::string SourceFile(const std::string& relative);

// Every byte value, in a pseudo-random order that depends on seed.
Bytes Pattern(size_t n, unsigned seed = 1);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);
// The numbered files first_number, first_number + 1, ... in order, then the
// active file: the byte stream a capture recorded.
Bytes CapturedStream(const std::string& dir, const std::string& name,
                     const std::string& ext, int* pieces = nullptr);
// Says where two streams first differ, or "" when they are equal.
std::string DescribeDifference(const Bytes& expected, const Bytes& actual);

// Runs fn with the process's standard output captured and returns it.
std::string CaptureStdout(const std::function<void()>& fn);
// User and system CPU seconds a process (not yet reaped) has used.
double ProcessCpuSeconds(pid_t pid);

// A user id that no account has, the first from From on: the other user,
// made for a test and gone with its files.
uid_t UnusedUid(uid_t from = 61000);
