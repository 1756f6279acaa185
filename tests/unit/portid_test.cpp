// The port's identity: which terminals belong to a session, whether a lost
// port may be taken back, and how a device is named.
#include "port/portid.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "runevents.h"

namespace {

// The kernel's encoding of a controlling terminal in /proc/<pid>/stat.
unsigned EncodedTerminal(dev_t device) {
  const unsigned minor_number = minor(device);
  return (minor_number & 0xff) | (major(device) << 8) |
         ((minor_number & ~0xffu) << 12);
}

// A /proc of a few made-up processes.
class FakeProc {
 public:
  void Add(int pid, const std::string& name, int session, dev_t terminal,
           const std::string& fd0 = "") {
    const std::string dir = dir_.File(std::to_string(pid));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string line =
        std::to_string(pid) + " (" + name + ") S 1 " + std::to_string(session) +
        " " + std::to_string(session) + " " +
        std::to_string(EncodedTerminal(terminal)) + " -1 4194560 1 2 3\n";
    WriteFileBytes(dir + "/stat", Bytes(line.begin(), line.end()));
    if (!fd0.empty()) {
      ASSERT_EQ(mkdir((dir + "/fd").c_str(), 0755), 0);
      ASSERT_EQ(symlink(fd0.c_str(), (dir + "/fd/0").c_str()), 0);
    }
  }
  const std::string& path() const { return dir_.path(); }
  // Lets anybody read it: for a look as another user.
  void OpenToAll() const { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }

 private:
  TempDir dir_;
};

// A second devpts instance, as a container has: its pseudo-terminals carry
// the same device numbers as the machine's. Mounted in the test program's
// own mount namespace (see test_main.cpp), so only as root.
class OtherDevpts {
 public:
  OtherDevpts() {
    mounted_ =
        mount("devpts", dir_.path().c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~OtherDevpts() {
    for (const int fd : masters_) close(fd);
    if (mounted_) (void)umount2(dir_.path().c_str(), MNT_DETACH);
  }
  OtherDevpts(const OtherDevpts&) = delete;
  OtherDevpts& operator=(const OtherDevpts&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  // Opens pseudo-terminals here until one has the number of the slave at
  // Path in the machine's instance; its slave's path, or "" on failure.
  std::string SameNumberAs(const std::string& path) {
    struct stat wanted = {};
    if (stat(path.c_str(), &wanted) != 0) return "";
    for (int tries = 0; tries < 4096; ++tries) {
      const int master =
          open(dir_.File("ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0) return "";
      masters_.push_back(master);
      unsigned number = 0;
      int unlock = 0;
      if (ioctl(master, TIOCGPTN, &number) != 0 ||
          ioctl(master, TIOCSPTLCK, &unlock) != 0) {
        return "";
      }
      const std::string slave = dir_.File(std::to_string(number));
      struct stat node = {};
      if (stat(slave.c_str(), &node) != 0) return "";
      if (node.st_rdev == wanted.st_rdev) return slave;
    }
    return "";
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  int error_ = 0;
  std::vector<int> masters_;
};

TEST(IsPseudoTerminal, EveryMajorOfPtySlavesAndNoOther) {
  const struct {
    unsigned major_number;
    bool pty;
  } rows[] = {
      {3, true},    {136, true},  {137, true},  {143, true},
      {2, false},   {4, false},   {5, false},   {135, false},
      {144, false}, {166, false}, {188, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.major_number);
    EXPECT_EQ(IsPseudoTerminal(makedev(row.major_number, 0)), row.pty);
    EXPECT_EQ(IsPseudoTerminal(makedev(row.major_number, 255)), row.pty);
  }
}

TEST(SessionOfTerminal, FindsTheSessionWhoseControllingTerminalItIs) {
  PtyPair pty;
  struct stat pty_node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &pty_node), 0);
  PtyPair prompt_pty;
  struct stat prompt_node = {};
  ASSERT_EQ(stat(prompt_pty.slave_path().c_str(), &prompt_node), 0);
  struct stat serial_node = {};
  serial_node.st_mode = S_IFCHR | 0660;
  serial_node.st_rdev = makedev(4, 64);  // a serial console's getty
  struct stat wide_node = serial_node;
  wide_node.st_rdev = makedev(4, 300);  // a minor past one byte
  struct stat file_node = serial_node;
  file_node.st_mode = S_IFREG | 0644;

  const struct {
    const char* what;
    const struct stat* node;
    pid_t session;
    const char* name;
  } rows[] = {
      {"a getty's serial line", &serial_node, 200, "agetty"},
      {"a minor past one byte, named by its session's leader", &wide_node, 300,
       "a) (b"},
      {"a shell's pty, held by the shell", &pty_node, 400, "bash"},
      {"a password prompt's pty, held only as /dev/tty", &prompt_node, 700,
       "sudo"},
      {"not a terminal", &file_node, 0, ""},
  };
  FakeProc proc;
  proc.Add(200, "agetty", 200, makedev(4, 64));
  proc.Add(300, "a) (b", 300, makedev(9, 9));
  proc.Add(301, "child", 300, makedev(4, 300));
  proc.Add(400, "bash", 400, pty_node.st_rdev, pty.slave_path());
  // The same pty number in another devpts instance (a container's): its
  // shell holds another node.
  proc.Add(500, "other-bash", 500, pty_node.st_rdev, "/dev/null");
  // Gone between the listing and the look: no descriptors to see.
  proc.Add(600, "gone", 600, pty_node.st_rdev);
  proc.Add(700, "sudo", 700, prompt_node.st_rdev, "/dev/tty");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    char name[kProcessNameSize] = {};
    EXPECT_EQ(SessionOfTerminal(*row.node, name, proc.path().c_str()),
              row.session);
    if (row.session != 0) {
      EXPECT_STREQ(name, row.name);
    }
  }
}

// /dev/tty in a container leads to the container's own terminal of that
// number, which its shell also holds by another node than this one.
TEST(SessionOfTerminal, DevTtyOfAnotherDevptsInstanceIsNotThisTerminal) {
  PtyPair pty;
  struct stat node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
  TempDir other_devpts;
  const std::string twin = other_devpts.File("0");
  if (mknod(twin.c_str(), S_IFCHR | 0600, node.st_rdev) != 0) {
    GTEST_SKIP() << "making a device node needs root: " << strerror(errno);
  }
  FakeProc proc;
  proc.Add(800, "container-sh", 800, node.st_rdev, "/dev/tty");
  ASSERT_EQ(symlink(twin.c_str(), (proc.path() + "/800/fd/1").c_str()), 0);
  char name[kProcessNameSize] = {};
  EXPECT_EQ(SessionOfTerminal(node, name, proc.path().c_str()), 0);
}

// A session that holds its terminal only as /dev/tty, in another mount
// namespace whose /dev/pts is another devpts instance (a container, or
// another copy of this suite): its terminal of that number is there, not
// this one. Where its /dev/pts shows this very terminal, or shows nothing,
// it counts as holding this one.
TEST(SessionOfTerminal, DevTtyOfAProcessWhoseOwnDevptsIsAnotherInstance) {
  PtyPair pty;
  struct stat node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
  const std::string index =
      pty.slave_path().substr(pty.slave_path().rfind('/') + 1);
  const struct {
    const char* what;
    int held_by;
  } rows[] = {
      {"another instance", 0}, {"this instance", 801}, {"nothing", 801}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeProc proc;
    proc.Add(801, "prompt", 801, node.st_rdev, "/dev/tty");
    const std::string pts = proc.path() + "/801/root/dev/pts";
    ASSERT_EQ(system(("mkdir -p '" + pts + "'").c_str()), 0);
    const std::string twin = pts + "/" + index;
    if (row.held_by == 0) {
      if (mknod(twin.c_str(), S_IFCHR | 0600, node.st_rdev) != 0) {
        GTEST_SKIP() << "making a device node needs root: " << strerror(errno);
      }
    } else if (std::string(row.what) == "this instance") {
      ASSERT_EQ(symlink(pty.slave_path().c_str(), twin.c_str()), 0);
    }
    char name[kProcessNameSize] = {};
    EXPECT_EQ(SessionOfTerminal(node, name, proc.path().c_str()), row.held_by);
  }
}

// A descriptor on /dev/tty reaches the controlling terminal; resolved, it
// is that terminal's number, and a session on it is found.
TEST_IN_CHILD(ResolveTerminal, DevTtyLeadsToTheControllingTerminal) {
  PtyPair pty;
  struct stat pty_node = {};
  ASSERT_EQ(fstat(pty.slave(), &pty_node), 0);
  unsigned probe = 0;
  if (ioctl(pty.slave(), TIOCGDEV, &probe) != 0 && errno == ENOSYS) {
    // qemu-user does not pass this ioctl on: the program keeps the node's
    // own number there, as on a driver that does not tell.
    GTEST_SKIP() << "TIOCGDEV is not available under this emulator";
  }
  // The pty's master closes first at the end: a hang-up for its session.
  (void)signal(SIGHUP, SIG_IGN);
  ASSERT_NE(setsid(), -1);
  // Opened without O_NOCTTY by a session leader: its controlling terminal.
  const int own = open(pty.slave_path().c_str(), O_RDWR);
  ASSERT_GE(own, 0);
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  struct stat node = {};
  ASSERT_EQ(fstat(tty, &node), 0);
  EXPECT_EQ(node.st_rdev, makedev(5, 0));
  ResolveTerminal(tty, node);
  EXPECT_EQ(node.st_rdev, pty_node.st_rdev);
  // A terminal reached by its own node stays itself, and so does a file.
  struct stat direct = pty_node;
  ResolveTerminal(own, direct);
  EXPECT_EQ(direct.st_rdev, pty_node.st_rdev);
  TempDir dir;
  const std::string file = dir.File("f");
  WriteFileBytes(file, Bytes{'x'});
  const int plain = open(file.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  struct stat file_node = {};
  ASSERT_EQ(fstat(plain, &file_node), 0);
  const dev_t before = file_node.st_rdev;
  ResolveTerminal(plain, file_node);
  EXPECT_EQ(file_node.st_rdev, before);
  close(plain);
  close(tty);
  close(own);
}

TEST(SessionOfTerminal, ATerminalOfNobodysSessionIsFree) {
  PtyPair pty;
  struct stat node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
  char name[kProcessNameSize] = {};
  // The machine's own /proc: nobody has this test's fresh pty as terminal.
  EXPECT_EQ(SessionOfTerminal(node, name), 0);
}

// The identity of the port open through path.
std::unique_ptr<PortIdentity> Identity(const std::string& path) {
  auto identity = std::make_unique<PortIdentity>();
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return identity;
  TakePortIdentity(path.c_str(), fd, *identity);
  close(fd);
  return identity;
}

TEST(JudgeReturn, APtyComesBackOnlyAsItselfOrThroughALinkMadeAnew) {
  TempDir dir;
  PtyPair first;
  PtyPair second;
  const std::string link = dir.File("modem");
  const std::string chain = dir.File("chain");
  ASSERT_TRUE(PointLink(link, first.slave_path()));
  ASSERT_TRUE(PointLink(chain, link));
  const auto by_name = Identity(first.slave_path());
  const auto by_link = Identity(link);
  const auto by_chain = Identity(chain);
  ASSERT_TRUE(by_name->Pty);
  EXPECT_EQ(by_name->LinkCount, 0);
  EXPECT_EQ(by_link->LinkCount, 1);
  EXPECT_EQ(by_chain->LinkCount, 2);
  EXPECT_EQ(JudgeReturn(*by_name, first.slave_path().c_str()),
            ReturnVerdict::kMayOpen);
  EXPECT_EQ(JudgeReturn(*by_link, link.c_str()), ReturnVerdict::kMayOpen);

  // The name now leads to another pty (its number went on): refused.
  EXPECT_EQ(JudgeReturn(*by_name, second.slave_path().c_str()),
            ReturnVerdict::kRefused);
  EXPECT_EQ(JudgeReturn(*by_name, dir.File("missing").c_str()),
            ReturnVerdict::kNotThere);
  // Made anew, at the end of the chain or on the way.
  ASSERT_TRUE(PointLink(link, second.slave_path()));
  EXPECT_EQ(JudgeReturn(*by_link, link.c_str()), ReturnVerdict::kMayOpen);
  EXPECT_EQ(JudgeReturn(*by_chain, chain.c_str()), ReturnVerdict::kMayOpen);

  // A real device always may: a replugged modem is the normal case.
  auto device = std::make_unique<PortIdentity>(*by_name);
  device->Pty = false;
  EXPECT_EQ(JudgeReturn(*device, second.slave_path().c_str()),
            ReturnVerdict::kMayOpen);
}

TEST(JudgeReturn, AChainOfAnotherLengthIsMadeAnew) {
  // The port's name stays the same link; what it leads through changes.
  // Its target goes through a directory link, which is no hop of the
  // chain: first to a second link to the first pty, then straight to
  // the pty of the second one's number.
  TempDir dir;
  PtyPair first;
  PtyPair second;
  const std::string slave = second.slave_path();
  const std::string number = slave.substr(slave.rfind('/') + 1);
  const std::string pts = slave.substr(0, slave.rfind('/'));
  ASSERT_EQ(mkdir(dir.File("links").c_str(), 0755), 0);
  ASSERT_TRUE(PointLink(dir.File("links/" + number), first.slave_path()));
  ASSERT_TRUE(PointLink(dir.File("via"), dir.File("links")));
  const std::string port = dir.File("modem");
  ASSERT_TRUE(PointLink(port, dir.File("via/" + number)));
  const auto was = Identity(port);
  ASSERT_TRUE(was->Pty);
  ASSERT_EQ(was->LinkCount, 2);
  EXPECT_EQ(JudgeReturn(*was, port.c_str()), ReturnVerdict::kMayOpen);
  ASSERT_TRUE(PointLink(dir.File("via"), pts));
  const auto now = Identity(port);
  ASSERT_EQ(now->LinkCount, 1);
  ASSERT_NE(now->Device, was->Device);
  EXPECT_EQ(JudgeReturn(*was, port.c_str()), ReturnVerdict::kMayOpen);

  // And the other way: from straight to the pty to through a second link.
  const auto straight = Identity(port);
  ASSERT_TRUE(PointLink(dir.File("via"), dir.File("links")));
  EXPECT_EQ(JudgeReturn(*straight, port.c_str()), ReturnVerdict::kMayOpen);
}

// A session that holds the terminal only as /dev/tty and mounts a devpts
// instance of its own, with a terminal of that number in it, shows what it
// likes through its root: the look at its /dev/pts is fooled, the kernel's
// answer for the very terminal (asked when the terminal is at hand) is
// not. A session whose /dev/tty is another terminal of that number stays
// apart.
TEST(SessionOfTerminal, TheKernelsWordIsNotFooledByADevptsOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a devpts instance needs root";
  PtyPair pty;
  struct stat node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
  const struct {
    const char* what;
    // The child's own terminal: this one, or one of that number in the
    // instance it mounts.
    bool this_one;
  } rows[] = {{"this terminal, another instance shown", true},
              {"a terminal of that number in another instance", false}};
  // Whether this kernel (or emulator) answers: a copy of one of this
  // process's own descriptors, and the exclusive mark read on it.
  bool can_ask = false;
  const auto self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (self >= 0) {
    const auto copy =
        static_cast<int>(syscall(SYS_pidfd_getfd, self, pty.slave(), 0));
    int mark = 0;
    can_ask = copy >= 0 && ioctl(copy, TIOCGEXCL, &mark) == 0;
    if (copy >= 0) close(copy);
    close(self);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Nothing of the test's: only what it opens itself.
      for (int fd = 0; fd < 1024; ++fd) {
        if (fd != ready[1]) close(fd);
      }
      char done = 1;
      if (setsid() < 0) _exit(2);
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        done = 4;
      }
      int own = -1;
      if (done == 1 && row.this_one) {
        own = open(pty.slave_path().c_str(), O_RDWR);
        if (own < 0 || open("/dev/tty", O_RDWR) < 0) done = 3;
        close(own);
      }
      if (done == 1 &&
          mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0) {
        done = 4;
      }
      // Terminals of its own up to the number of this one.
      for (int tries = 0; done == 1 && tries < 4096; ++tries) {
        const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
        unsigned number = 0;
        int unlock = 0;
        if (master < 0 || ioctl(master, TIOCGPTN, &number) != 0 ||
            ioctl(master, TIOCSPTLCK, &unlock) != 0) {
          done = 5;
          break;
        }
        if (makedev(major(node.st_rdev), number) != node.st_rdev) continue;
        if (!row.this_one) {
          const std::string twin = "/dev/pts/" + std::to_string(number);
          own = open(twin.c_str(), O_RDWR);
          if (own < 0 || open("/dev/tty", O_RDWR) < 0) done = 3;
          close(own);
        }
        break;
      }
      if (write(ready[1], &done, 1) != 1) _exit(6);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    char name[kProcessNameSize] = {};
    if (done == 4) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      GTEST_SKIP() << "a devpts instance cannot be mounted here";
    }
    EXPECT_EQ(done, 1);
    // The look alone takes both for another instance's. Where the kernel
    // cannot be asked (qemu-user passes neither call on), a session that
    // holds a terminal of that number only as /dev/tty holds the port.
    EXPECT_EQ(SessionOfTerminal(node, name), 0);
    EXPECT_EQ(SessionOfTerminal(node, name, "/proc", pty.slave()),
              row.this_one || !can_ask ? child : 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

TEST(JudgeReturn, APtyOfTheSameNumberInAnotherInstanceIsAnotherPort) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a devpts instance needs root";
  PtyPair ours;
  OtherDevpts container;
  if (!container.mounted()) {
    GTEST_SKIP() << "a devpts instance cannot be mounted here: "
                 << strerror(container.error());
  }
  const std::string theirs = container.SameNumberAs(ours.slave_path());
  ASSERT_NE(theirs, "");
  const auto was = Identity(ours.slave_path());
  ASSERT_TRUE(was->Pty);
  const auto other = Identity(theirs);
  ASSERT_EQ(other->Device, was->Device);
  ASSERT_NE(other->Filesystem, was->Filesystem);
  // The name now leads to the other instance's pty: not the port.
  EXPECT_EQ(JudgeReturn(*was, theirs.c_str()), ReturnVerdict::kRefused);
  EXPECT_EQ(JudgeReturn(*was, ours.slave_path().c_str()),
            ReturnVerdict::kMayOpen);

  // Nor is a session whose shell holds the other instance's pty the
  // session of ours.
  struct stat node = {};
  ASSERT_EQ(stat(ours.slave_path().c_str(), &node), 0);
  FakeProc proc;
  proc.Add(700, "their-shell", 700, node.st_rdev, theirs);
  char name[kProcessNameSize] = {};
  EXPECT_EQ(SessionOfTerminal(node, name, proc.path().c_str()), 0);
  proc.Add(800, "our-shell", 800, node.st_rdev, ours.slave_path());
  EXPECT_EQ(SessionOfTerminal(node, name, proc.path().c_str()), 800);
  EXPECT_STREQ(name, "our-shell");
}

// A session whose descriptors the capture cannot look at (another user's,
// for a capture run by an ordinary user) counts as holding the terminal:
// its terminal is never taken.
TEST(SessionOfTerminal, DescriptorsThatCannotBeListedCountAsHolding) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  PtyPair pty;
  struct stat node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
  FakeProc proc;
  proc.Add(900, "their-shell", 900, node.st_rdev, "/dev/null");
  // Root's, and for root only.
  ASSERT_EQ(chmod((proc.path() + "/900/fd").c_str(), 0700), 0);
  proc.OpenToAll();
  // As root: listed, and it holds another node.
  char name[kProcessNameSize] = {};
  EXPECT_EQ(SessionOfTerminal(node, name, proc.path().c_str()), 0);
  RunInChild([&] {
    // A user and a group that no account has: nothing to make or remove.
    const uid_t nobody = 2147480011;
    ASSERT_EQ(setgroups(0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(setresgid(nobody, nobody, nobody), 0) << strerror(errno);
    ASSERT_EQ(setresuid(nobody, nobody, nobody), 0) << strerror(errno);
    const int fd_dir =
        open((proc.path() + "/900/fd").c_str(), O_RDONLY | O_DIRECTORY);
    const int open_errno = errno;
    ASSERT_LT(fd_dir, 0) << "the other user can list the descriptors";
    EXPECT_EQ(open_errno, EACCES);
    char seen[kProcessNameSize] = {};
    EXPECT_EQ(SessionOfTerminal(node, seen, proc.path().c_str()), 900);
    EXPECT_STREQ(seen, "their-shell");
  });
}

TEST(PortIdentity, AnotherNumberOrStableNameIsAnotherDevice) {
  PortIdentity was = {};
  was.Known = true;
  was.Device = makedev(166, 0);
  strcpy(was.Resolved, "/dev/ttyACM0");
  strcpy(was.ById, "/dev/serial/by-id/usb-Maker_Modem_A1-if00");
  PortIdentity same = was;
  PortIdentity renumbered = was;
  renumbered.Device = makedev(166, 1);
  PortIdentity other_modem = was;
  strcpy(other_modem.ById, "/dev/serial/by-id/usb-Maker_Modem_B2-if00");
  PortIdentity unnamed = was;
  unnamed.ById[0] = '\0';
  EXPECT_TRUE(SameDevice(was, same));
  EXPECT_FALSE(SameDevice(was, renumbered));
  EXPECT_FALSE(SameDevice(was, other_modem));
  EXPECT_FALSE(SameDevice(was, unnamed));

  char text[kDeviceTextSize];
  DescribeDevice(other_modem, text);
  EXPECT_STREQ(text, "/dev/serial/by-id/usb-Maker_Modem_B2-if00 (166:0)");
  DescribeDevice(unnamed, text);
  EXPECT_STREQ(text, "/dev/ttyACM0 (166:0)");
}

}  // namespace
