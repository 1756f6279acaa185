// Opening the port: the lock against a second capture, the refusal of a
// terminal that is not the modem's, and the raw line settings.
#include "port/portopen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagtap.h"
#include "pathwalk.h"
#include "port/accesshint.h"
#include "port/portid.h"
#include "shown.h"

namespace {

// True when Port is the program's own terminal: its controlling terminal
// or the terminal of a standard descriptor. Made raw at 921600 with
// hardware flow control, that terminal would be left unusable.
bool IsOwnTerminal(int Port) {
  // Only the controlling terminal tells its foreground group to this
  // process; any other terminal answers ENOTTY.
  if (tcgetpgrp(Port) != -1) return true;
  struct stat PortStat = {};
  if (fstat(Port, &PortStat) != 0 || !S_ISCHR(PortStat.st_mode)) return false;
  // /dev/tty opens only as the controlling terminal.
  if (PortStat.st_rdev == makedev(5, 0)) return true;
  // A console alias and the terminal it leads to are the same terminal.
  ResolveTerminal(Port, PortStat);
  for (int Fd = 0; Fd <= 2; ++Fd) {
    struct stat Standard = {};
    if (isatty(Fd) != 1 || fstat(Fd, &Standard) != 0) continue;
    ResolveTerminal(Fd, Standard);
    if (S_ISCHR(Standard.st_mode) && Standard.st_rdev == PortStat.st_rdev) {
      return true;
    }
  }
  return false;
}

// A real UART driver replaces a speed its hardware cannot do; the capture
// goes on (a USB modem ignores the speed), but the user is told.
void ReportSpeedTaken(int Port) {
  termios Taken = {};
  if (tcgetattr(Port, &Taken) != 0) return;
  const speed_t Code = cfgetospeed(&Taken);
  // A layer that reports no speed at all (B0) says nothing about the line.
  if (Code == gLogBaudRate || Code == B0) return;
  const int Asked = SpeedOfCode(gLogBaudRate);
  const int Actual = SpeedOfCode(Code);
  if (Actual > 0) {
    printf("Diag port %s runs at baudRate %d instead of %d \n",
           Shown(gDiagModemPort).Text, Actual, Asked);
  } else {
    printf("Diag port %s did not take baudRate %d \n",
           Shown(gDiagModemPort).Text, Asked);
  }
}

// Opens the port as a user named it: its links walked as the log's are
// (none another user could have made or changed), the device itself opened
// without following a link put in its place since the walk. -1 with errno
// when it cannot be opened, or with *Refused when the walk refused it
// (told with Report).
int OpenPortNode(bool Report, bool* Refused) {
  *Refused = false;
  WalkEnd End;
  int Error = 0;
  const NamedOpen Walked =
      WalkPath(AT_FDCWD, gDiagModemPort, gDiagModemPort, Report, &End, &Error);
  if (Walked != NamedOpen::kOpened) {
    *Refused = Walked == NamedOpen::kRefused;
    errno = Error;
    return -1;
  }
  const int Flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC;
  struct stat Looked = {};
  const bool Seen = End.OwnDescriptor || fstatat(End.Folder, End.Name, &Looked,
                                                 AT_SYMLINK_NOFOLLOW) == 0;
  const int Port = openat(End.Folder, End.Name,
                          Flags | (End.OwnDescriptor ? 0 : O_NOFOLLOW));
  const int OpenErrno = errno;
  (void)close(End.Folder);
  if (Port < 0) {
    errno = OpenErrno;
    return -1;
  }
  struct stat Opened = {};
  if (!End.OwnDescriptor &&
      (!Seen || fstat(Port, &Opened) != 0 || Opened.st_dev != Looked.st_dev ||
       Opened.st_ino != Looked.st_ino)) {
    (void)close(Port);
    // Replaced since the look: only someone racing the program does that.
    errno = EAGAIN;
    return -1;
  }
  return Port;
}

}  // namespace

void InitialDiagPortSetting(termios* PortSettings) {
  PortSettings->c_iflag = 0;
  PortSettings->c_oflag = 0;
  PortSettings->c_lflag = 0;
  // CREAD, or a UART drops every byte it receives; CLOCAL, or a carrier
  // drop on a USB modem port hangs the capture up.
  PortSettings->c_cflag = CRTSCTS | CS8 | CREAD | CLOCAL;
  PortSettings->c_cc[VTIME] = 1;
  PortSettings->c_cc[VMIN] = 0;
}

void InitialPortErrorHandling(char ErrorNo, int Handle) {
  const int SavedErrno = errno;
  switch (ErrorNo) {
    case kPortErrorOpen:
      printf("Modem Diag port open failed: error %i, %s: %s\n", SavedErrno,
             Shown(gDiagModemPort).Text, strerror(SavedErrno));
      if (SavedErrno == EACCES) HintPortAccess(gDiagModemPort);
      break;
    case kPortErrorGetAttr:
      printf("Error from tcgetattr(%s): %s, %i \n", Shown(gDiagModemPort).Text,
             strerror(SavedErrno), SavedErrno);
      break;
    case kPortErrorSetAttr:
      printf("Error from tcsetattr(%s): %s, %i \n", Shown(gDiagModemPort).Text,
             strerror(SavedErrno), SavedErrno);
      break;
    default:
      break;
  }
  if (Handle > 0) (void)close(Handle);
}

int OpenDiagPort(bool Report) {
  bool Refused = false;
  const int ModemDiagPortHanle = OpenPortNode(Report, &Refused);
  if (ModemDiagPortHanle == -1) {
    if (!Refused) {
      InitialPortErrorHandling(Report ? kPortErrorOpen : kPortErrorSilent, 0);
    }
    return -1;
  }
  // Two readers would split the stream between them, each file silently
  // missing the other's bytes; the lock comes before anything that would
  // disturb the capture already running.
  const bool Locked = flock(ModemDiagPortHanle, LOCK_EX | LOCK_NB) == 0;
  const int LockErrno = errno;
  if (!Locked && LockErrno == EWOULDBLOCK) {
    if (Report) {
      printf("Diag port %s is in use by another capture \n",
             Shown(gDiagModemPort).Text);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  if (IsOwnTerminal(ModemDiagPortHanle)) {
    if (Report) {
      printf("Diag port %s is the terminal of this program \n",
             Shown(gDiagModemPort).Text);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  // A login's, a shell's or a getty's terminal is somebody's: left as it
  // is, nothing read from it.
  struct stat Node = {};
  char Leader[kProcessNameSize] = {};
  const bool Known = fstat(ModemDiagPortHanle, &Node) == 0;
  if (Known) ResolveTerminal(ModemDiagPortHanle, Node);
  const pid_t Session =
      Known ? SessionOfTerminal(Node, Leader, "/proc", ModemDiagPortHanle) : 0;
  if (Session > 0) {
    if (Report) {
      printf("Diag port %s is the controlling terminal of session %d (%s) \n",
             Shown(gDiagModemPort).Text, static_cast<int>(Session),
             Shown(Leader).Text);
    }
    (void)close(ModemDiagPortHanle);
    return -1;
  }
  termios PortSettings;
  memset(&PortSettings, 0, sizeof(PortSettings));
  if (tcgetattr(ModemDiagPortHanle, &PortSettings) != 0) {
    InitialPortErrorHandling(Report ? kPortErrorGetAttr : kPortErrorSilent,
                             ModemDiagPortHanle);
    return -1;
  }
  // The speed bits are set after the raw settings, which replace c_cflag.
  InitialDiagPortSetting(&PortSettings);
  (void)cfsetispeed(&PortSettings, gLogBaudRate);
  (void)cfsetospeed(&PortSettings, gLogBaudRate);
  (void)tcflush(ModemDiagPortHanle, TCIFLUSH);
  if (tcsetattr(ModemDiagPortHanle, TCSANOW, &PortSettings) != 0) {
    InitialPortErrorHandling(Report ? kPortErrorSetAttr : kPortErrorSilent,
                             ModemDiagPortHanle);
    return -1;
  }
  if (Report) ReportSpeedTaken(ModemDiagPortHanle);
  (void)usleep(2);  // 2 microseconds, not milliseconds
  return ModemDiagPortHanle;
}
