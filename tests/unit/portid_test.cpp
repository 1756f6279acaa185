// The port's identity: which terminals belong to a session, whether a lost
// port may be taken back, and how a device is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "diagtap.h"
#include "harness.h"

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

 private:
  TempDir dir_;
};

TEST(SessionOfTerminal, FindsTheSessionWhoseControllingTerminalItIs) {
  PtyPair pty;
  struct stat pty_node = {};
  ASSERT_EQ(stat(pty.slave_path().c_str(), &pty_node), 0);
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
