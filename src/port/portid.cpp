// The port's identity: which device the port's path led to when it was
// opened, through which links, and whether that device is a terminal that
// belongs to somebody else. A pseudo-terminal's number goes to the next
// terminal opened anywhere on the machine once its last descriptor closes,
// so a capture must never take a terminal back by its name alone.
#include "port/portid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "port/portwait.h"
#include "runevents.h"

namespace {

constexpr const char* kById = "/dev/serial/by-id";
// The device numbers of pseudo-terminal slaves: the Unix 98 ones (/dev/pts)
// and the old BSD ones (/dev/ttyp0).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;
// /dev/tty: whoever opens it gets its own controlling terminal.
const dev_t kTtyDevice = makedev(5, 0);

// A terminal's device number as the kernel encodes it for /proc/<pid>/stat
// and TIOCGDEV: the minor's low byte, the major, then the rest of the
// minor.
dev_t DecodeTerminal(unsigned Encoded) {
  return makedev((Encoded >> 8) & 0xfff,
                 (Encoded & 0xff) | ((Encoded >> 12) & 0xfff00));
}

bool SameStamp(const LinkStamp& A, const LinkStamp& B) {
  return A.Dev == B.Dev && A.Ino == B.Ino &&
         A.Changed.tv_sec == B.Changed.tv_sec &&
         A.Changed.tv_nsec == B.Changed.tv_nsec;
}

// Calls Visit(Name) for each entry of directory Path but "." and ".."; it
// returns true to stop. Reads with getdents64, so nothing is allocated.
template <typename Visitor>
bool ForEachEntry(const char* Path, Visitor Visit) {
  const int Dir = open(Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) return false;
  alignas(dirent64) char Entries[8192];
  bool Stopped = false;
  ssize_t Size = 0;
  while (!Stopped && (Size = getdents64(Dir, Entries, sizeof(Entries))) > 0) {
    for (ssize_t At = 0; At < Size && !Stopped;) {
      const auto* Entry = reinterpret_cast<const dirent64*>(Entries + At);
      At += Entry->d_reclen;
      if (strcmp(Entry->d_name, ".") == 0 || strcmp(Entry->d_name, "..") == 0)
        continue;
      Stopped = Visit(Entry->d_name);
    }
  }
  (void)close(Dir);
  return true;
}

// A decimal process number, or 0 for any other name.
pid_t ProcessNumber(const char* Name) {
  char* End = nullptr;
  errno = 0;
  const long Value = strtol(Name, &End, 10);
  if (errno != 0 || End == Name || *End != '\0' || Value <= 0 ||
      Value > INT_MAX) {
    return 0;
  }
  return static_cast<pid_t>(Value);
}

// What a line of /proc/<pid>/stat says of the process's controlling
// terminal: its session, the terminal's device number and its name.
struct ProcessTerminal {
  pid_t Session;
  dev_t Terminal;
  char Name[kProcessNameSize];
};

bool ReadProcessTerminal(const char* ProcDir, pid_t Pid, ProcessTerminal& Out) {
  char Path[64];
  const int Len = snprintf(Path, sizeof(Path), "%s/%d/stat", ProcDir, Pid);
  if (Len <= 0 || static_cast<size_t>(Len) >= sizeof(Path)) return false;
  const int Fd = open(Path, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Line[1024];
  const ssize_t Size = pread(Fd, Line, sizeof(Line) - 1, 0);
  (void)close(Fd);
  if (Size <= 0) return false;
  Line[Size] = '\0';
  // The name is in parentheses and may itself hold any character, ")"
  // included: the fields go on after the last one.
  char* Open = strchr(Line, '(');
  char* Close = strrchr(Line, ')');
  if (Open == nullptr || Close == nullptr || Close < Open) return false;
  const auto NameLen =
      std::min(static_cast<size_t>(Close - Open - 1), kProcessNameSize - 1);
  memcpy(Out.Name, Open + 1, NameLen);
  Out.Name[NameLen] = '\0';
  char State = 0;
  int Parent = 0;
  int Group = 0;
  int Session = 0;
  int Terminal = 0;
  if (sscanf(Close + 1, " %c %d %d %d %d", &State, &Parent, &Group, &Session,
             &Terminal) != 5) {
    return false;
  }
  Out.Session = Session;
  Out.Terminal = DecodeTerminal(static_cast<unsigned>(Terminal));
  return true;
}

// Whether the pseudo-terminal of Node's number that process Pid sees at its
// own /dev/pts is of another devpts instance than Node. Only a node found
// there tells; anything else (not a pty, nothing to see, no right to look)
// leaves the terminal counted as held.
bool TerminalOfOtherInstance(const char* ProcDir, pid_t Pid,
                             const struct stat& Node) {
  const unsigned Major = major(Node.st_rdev);
  if (Major < kPtySlaveMajorFirst || Major > kPtySlaveMajorLast) return false;
  const unsigned Index =
      (Major - kPtySlaveMajorFirst) * 256 + minor(Node.st_rdev);
  char Path[96];
  const int Len = snprintf(Path, sizeof(Path), "%s/%d/root/dev/pts/%u", ProcDir,
                           Pid, Index);
  if (Len <= 0 || static_cast<size_t>(Len) >= sizeof(Path)) return false;
  struct stat Seen = {};
  return stat(Path, &Seen) == 0 && S_ISCHR(Seen.st_mode) &&
         Seen.st_rdev == Node.st_rdev && Seen.st_dev != Node.st_dev;
}

// Whether the terminal that process Pid holds as its descriptor Number is
// the one open here as Port, as the kernel answers for those very
// terminals: Port is marked exclusive for a moment (which only keeps new
// opens out) and the mark looked at through a copy of their descriptor.
// 1 or 0; -1 when the kernel cannot be asked (an older kernel, no right to
// copy the descriptor, an emulator).
int SameTerminal(int Port, pid_t Pid, int Number) {
  const auto PidFd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
  if (PidFd < 0) return -1;
  const auto Theirs =
      static_cast<int>(syscall(SYS_pidfd_getfd, PidFd, Number, 0));
  (void)close(PidFd);
  if (Theirs < 0) return -1;
  int Was = 0;
  int TheirsWas = 0;
  int TheirsNow = 0;
  int Same = -1;
  if (ioctl(Port, TIOCGEXCL, &Was) == 0 &&
      ioctl(Theirs, TIOCGEXCL, &TheirsWas) == 0 &&
      ioctl(Port, Was != 0 ? TIOCNXCL : TIOCEXCL) == 0) {
    if (ioctl(Theirs, TIOCGEXCL, &TheirsNow) == 0) {
      Same = (TheirsNow != 0) != (TheirsWas != 0) ? 1 : 0;
    }
    (void)ioctl(Port, Was != 0 ? TIOCEXCL : TIOCNXCL);
  }
  (void)close(Theirs);
  return Same;
}

// Whether process Pid, whose controlling terminal has Node's number, holds
// a descriptor on the very terminal Node (its device number and the
// filesystem it lives on). A process whose descriptors cannot be looked at
// counts as holding it. So does one that holds it only as /dev/tty, as a
// password prompt does: that node leads to the process's controlling
// terminal, unless the process also holds a terminal of that number in
// another devpts instance (a container's), which is then the one /dev/tty
// leads to, or its own /dev/pts (seen through its root, in its mount
// namespace) is another instance whose terminal of that number is there.
// With Port (the terminal open), each /dev/tty the process holds is asked
// of the kernel (SameTerminal) in place of what its own /dev/pts shows, and
// one the kernel cannot answer for counts as holding it.
bool HoldsTerminal(const char* ProcDir, pid_t Pid, const struct stat& Node,
                   int Port) {
  char FdDir[64];
  const int Len = snprintf(FdDir, sizeof(FdDir), "%s/%d/fd", ProcDir, Pid);
  if (Len <= 0 || static_cast<size_t>(Len) >= sizeof(FdDir)) return true;
  bool Holds = false;
  bool ThroughTty = false;
  bool Elsewhere = false;
  // Through /dev/tty, by the kernel's answer: this terminal, another, or
  // a question it could not answer.
  bool TtyHere = false;
  bool TtyUnknown = false;
  const bool Listed = ForEachEntry(FdDir, [&](const char* Name) {
    char Fd[96];
    const int FdLen = snprintf(Fd, sizeof(Fd), "%s/%s", FdDir, Name);
    if (FdLen <= 0 || static_cast<size_t>(FdLen) >= sizeof(Fd)) return false;
    struct stat Target = {};
    if (stat(Fd, &Target) != 0 || !S_ISCHR(Target.st_mode)) return false;
    if (Target.st_rdev == Node.st_rdev) {
      Holds = Target.st_dev == Node.st_dev;
      Elsewhere = Elsewhere || !Holds;
    }
    if (Target.st_rdev == kTtyDevice) {
      ThroughTty = true;
      if (Port >= 0) {
        const int Same = SameTerminal(Port, Pid, atoi(Name));
        TtyHere = TtyHere || Same == 1;
        TtyUnknown = TtyUnknown || Same < 0;
      }
    }
    return Holds || TtyHere;
  });
  if (!Listed) return errno != ENOENT;
  if (Holds || TtyHere) return true;
  // What a process shows of its devpts instance, and the descriptors it
  // holds there, are its own choice: with the terminal at hand only the
  // kernel's answer frees it, and a question it could not answer holds.
  if (Port >= 0) return ThroughTty && TtyUnknown;
  return ThroughTty && !Elsewhere &&
         !TerminalOfOtherInstance(ProcDir, Pid, Node);
}

// The stable name under /dev/serial/by-id that leads to Device, or null.
const char* StableLink(const char* Device, char (&Out)[PATH_MAX]) {
  if (Device == nullptr) return nullptr;
  const char* Found = nullptr;
  (void)ForEachEntry(kById, [&](const char* Entry) {
    if (Entry[0] == '.') return false;
    char Link[PATH_MAX];
    char Target[PATH_MAX];
    const int Len = snprintf(Link, sizeof(Link), "%s/%s", kById, Entry);
    if (Len <= 0 || static_cast<size_t>(Len) >= sizeof(Link)) return false;
    if (realpath(Link, Target) == nullptr || strcmp(Target, Device) != 0)
      return false;
    memcpy(Out, Link, static_cast<size_t>(Len) + 1);
    Found = Out;
    return true;
  });
  return Found;
}

}  // namespace

bool IsPseudoTerminal(dev_t Device) {
  const unsigned Major = major(Device);
  return (Major >= kPtySlaveMajorFirst && Major <= kPtySlaveMajorLast) ||
         Major == kBsdPtySlaveMajor;
}

void TakePortIdentity(const char* Path, int Fd, PortIdentity& Out) {
  Out = PortIdentity{};
  struct stat Node = {};
  if (fstat(Fd, &Node) != 0) return;
  Out.Known = true;
  Out.Device = Node.st_rdev;
  Out.Filesystem = Node.st_dev;
  Out.Pty = S_ISCHR(Node.st_mode) && IsPseudoTerminal(Node.st_rdev);
  Out.LinkCount = LinkStamps(Path, Out.Links);
  if (realpath(Path, Out.Resolved) == nullptr) Out.Resolved[0] = '\0';
  if (StableLink(Out.Resolved[0] != '\0' ? Out.Resolved : nullptr, Out.ById) ==
      nullptr) {
    Out.ById[0] = '\0';
  }
}

int LinkStamps(const char* Path, LinkStamp (&Links)[kMaxLinkHops]) {
  char Current[kWatchPathSize];
  if (!CopyBounded(Current, Path)) return 0;
  int Count = 0;
  while (Count < kMaxLinkHops) {
    struct stat Info = {};
    if (lstat(Current, &Info) != 0 || !S_ISLNK(Info.st_mode)) break;
    Links[Count++] = {Info.st_dev, Info.st_ino, Info.st_ctim};
    char Next[kWatchPathSize];
    if (!FollowLink(Current, Next)) break;
    (void)CopyBounded(Current, Next);
  }
  return Count;
}

bool LinksMadeAnew(const PortIdentity& Was, const char* Path) {
  LinkStamp Now[kMaxLinkHops];
  const int Count = LinkStamps(Path, Now);
  if (Count == 0) return false;
  if (Count != Was.LinkCount) return true;
  for (int Index = 0; Index < Count; ++Index) {
    if (!SameStamp(Now[Index], Was.Links[Index])) return true;
  }
  return false;
}

ReturnVerdict JudgeReturn(const PortIdentity& Was, const char* Path) {
  if (!Was.Known || !Was.Pty) return ReturnVerdict::kMayOpen;
  struct stat Node = {};
  if (stat(Path, &Node) != 0) return ReturnVerdict::kNotThere;
  // The same pseudo-terminal, still alive (a read failed but the other side
  // never closed): its number cannot have moved on while this capture
  // holds it.
  if (S_ISCHR(Node.st_mode) && Node.st_rdev == Was.Device &&
      Node.st_dev == Was.Filesystem) {
    return ReturnVerdict::kMayOpen;
  }
  return LinksMadeAnew(Was, Path) ? ReturnVerdict::kMayOpen
                                  : ReturnVerdict::kRefused;
}

void DescribeDevice(const PortIdentity& Identity,
                    char (&Out)[kDeviceTextSize]) {
  const char* Name = Identity.ById[0] != '\0'       ? Identity.ById
                     : Identity.Resolved[0] != '\0' ? Identity.Resolved
                                                    : "?";
  const int Len = snprintf(Out, sizeof(Out), "%s (%u:%u)", Name,
                           major(Identity.Device), minor(Identity.Device));
  if (Len < 0) Out[0] = '\0';
}

void ResolveTerminal(int Fd, struct stat& Node) {
  if (!S_ISCHR(Node.st_mode)) return;
  // /dev/tty, /dev/console and /dev/tty0 are nodes of their own; the
  // driver tells which terminal a descriptor on one of them reached.
  unsigned int Encoded = 0;
  if (ioctl(Fd, TIOCGDEV, &Encoded) == 0)
    Node.st_rdev = DecodeTerminal(Encoded);
}

pid_t SessionOfTerminal(const struct stat& Node, char (&Name)[kProcessNameSize],
                        const char* ProcDir, int Port) {
  if (!S_ISCHR(Node.st_mode)) return 0;
  // The kernel tells a process's controlling terminal by its device number
  // only; pseudo-terminals of another devpts instance (a container's) share
  // the numbers, so for them the session must also hold the very node.
  const bool Pty = IsPseudoTerminal(Node.st_rdev);
  const pid_t Self = getpid();
  pid_t Found = 0;
  (void)ForEachEntry(ProcDir, [&](const char* Entry) {
    const pid_t Pid = ProcessNumber(Entry);
    if (Pid == 0 || Pid == Self) return false;
    ProcessTerminal Process = {};
    if (!ReadProcessTerminal(ProcDir, Pid, Process) ||
        Process.Terminal != Node.st_rdev || Process.Session <= 0) {
      return false;
    }
    if (Pty && !HoldsTerminal(ProcDir, Pid, Node, Port)) return false;
    Found = Process.Session;
    // The session's leader names it best; a leader gone leaves this one.
    ProcessTerminal Leader = {};
    const ProcessTerminal& Named =
        ReadProcessTerminal(ProcDir, Found, Leader) ? Leader : Process;
    (void)CopyBounded(Name, Named.Name);
    return true;
  });
  return Found;
}
