// The claim of the log at a start: its name checked, the file opened and
// locked against a second capture, emptied or, with -a, the active file an
// earlier run left closed as the next piece; and what the log is (a file,
// or a device or pipe written as it is).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "folder/activefile.h"
#include "folder/folder.h"
#include "folder/logfile.h"
#include "shown.h"

namespace {

// The active file an earlier run left, closed as a piece at this start:
// its name now and its bytes; empty when there was none.
ClosedPiece gEarlierActive = {};
uint64_t gEarlierActiveBytes = 0;

// The log is a device, a pipe or a socket, as the claim found it.
bool gLogIsStream = false;

// A name that the log's lock never covers for long: a start that finds the
// locked file no longer under the log's name looks again this many times.
constexpr int kLockAttempts = 16;

// The name an earlier version made the next active file under: what a
// rotation killed half way left there is removed at the next start.
bool FormTempName(char (&Out)[kNumberedNameSize]) {
  const int Len = snprintf(Out, sizeof(Out), "%s.new", gLogOutputFile);
  return Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
}

// True when the log and the port name one file or one device: the modem's
// bytes would be written back into the modem and nothing saved.
bool LogIsThePort() {
  struct stat Log = {};
  struct stat Port = {};
  if (stat(gLogOutputFile, &Log) != 0 || stat(gDiagModemPort, &Port) != 0) {
    return false;
  }
  if (S_ISCHR(Log.st_mode) && S_ISCHR(Port.st_mode)) {
    return Log.st_rdev == Port.st_rdev;
  }
  return Log.st_dev == Port.st_dev && Log.st_ino == Port.st_ino;
}

// The lowest number a start with -a gives its first piece.
int gNumberPiecesFrom = 0;

// Numbers this run's pieces after the earlier runs' and closes an active
// file an earlier run left as the next piece, never emptying it.
LogClaim ContinueEarlierRuns() {
  // Numbering never goes back, whatever a hand-over moved away.
  gLogFileNumber = std::max(PastHighestPiece(), gNumberPiecesFrom);
  // Not one piece could be closed: the run would grow without end.
  if (gLogFileNumber >= kNoNumberLeft) {
    ReportNoNumberLeft();
    return LogClaim::kFailed;
  }
  const size_t Left = GetFileSize(gLogOutputFileHandle);
  if (Left == 0 || Left == SIZE_MAX) return LogClaim::kClaimed;
  char Piece[kNumberedNameSize];
  if (!FormNumberedName(Piece, gLogFileNumber) || !SyncActive() ||
      ClosePieceAs(Piece) != 0) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  SyncLogDirectory();
  printf("%s -> %s\n", Shown(gLogOutputFile).Text, Shown(Piece).Text);
  (void)fflush(stdout);
  (void)CopyBounded(gEarlierActive.Name, Piece);
  gEarlierActive.Number = gLogFileNumber;
  gEarlierActiveBytes = Left;
  ++gLogFileNumber;
  if (gLogOutputFileHandle == nullptr) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
}

// Removes the next active files that rotations killed half way left under
// their temporary names (the program's user's regular files only): the
// log is ours, so no other capture is making one.
void RemoveLeftTemps() {
  LogFolder& Folder = TheLogFolder();
  char Old[kNumberedNameSize];
  if (FormTempName(Old)) (void)Folder.Remove(NameInFolder(Old));
  const char* Base = NameInFolder(gLogOutputFile);
  (void)Folder.ForEachName([&](const char* Name) {
    if (LogFolder::IsUnguessableName(Base, Name)) (void)Folder.Remove(Name);
    return false;
  });
}

void ReportInUse() {
  printf("Log file %s is in use by another capture \n",
         Shown(gLogOutputFile).Text);
  (void)fflush(stdout);
}

// One attempt of OpenLogOutputFile: kFailed with *Again set asks for
// another.
LogClaim OpenAndLock(bool* Again) {
  LogFolder& Folder = TheLogFolder();
  const char* Name = NameInFolder(gLogOutputFile);
  int Fd = -1;
  int Error = 0;
  const NamedOpen Opened = OpenNamedIn(Folder.Fd(), Name, gLogOutputFile,
                                       O_WRONLY, true, &Fd, &Error);
  if (Opened == NamedOpen::kRefused) return LogClaim::kFailed;
  if (Opened != NamedOpen::kOpened) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  struct stat Locked = {};
  if (fstat(Fd, &Locked) != 0) {
    (void)close(Fd);
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  // A device or a pipe is written as it is: nothing to lock or empty.
  gLogIsStream = !S_ISREG(Locked.st_mode);
  if (!gLogIsStream && flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int LockErrno = errno;
    // A filesystem without locks still takes the capture.
    if (LockErrno == EWOULDBLOCK) {
      (void)close(Fd);
      ReportInUse();
      return LogClaim::kInUse;
    }
  }
  // The lock proves something only on the file the name still leads to: a
  // capture that rotated in between holds the one there now.
  struct stat Named = {};
  if (!gLogIsStream &&
      (fstatat(Folder.Fd(), Name, &Named, 0) != 0 ||
       Named.st_dev != Locked.st_dev || Named.st_ino != Locked.st_ino)) {
    (void)close(Fd);
    *Again = true;
    return LogClaim::kFailed;
  }
  // A file with a second name (a piece whose rotation a power cut stopped
  // half way) is not emptied or renamed: its name is let go and a new file
  // made.
  struct stat Entry = {};
  if (!gLogIsStream && Locked.st_nlink > 1 &&
      fstatat(Folder.Fd(), Name, &Entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(Entry.st_mode)) {
    (void)unlinkat(Folder.Fd(), Name, 0);
    (void)close(Fd);
    *Again = true;
    return LogClaim::kFailed;
  }
  gLogOutputFileHandle = AttachStream(Fd);
  if (gLogOutputFileHandle == nullptr) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
}

}  // namespace

bool LogIsStream() { return gLogIsStream; }

void NumberPiecesFrom(int Number) { gNumberPiecesFrom = Number; }

const ClosedPiece* EarlierActiveClosed(uint64_t* Bytes) {
  if (gEarlierActive.Name[0] == '\0') return nullptr;
  *Bytes = gEarlierActiveBytes;
  return &gEarlierActive;
}

bool CheckLogTarget() {
  SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
  if (LogIsThePort() || NumberedNamesTooLong()) {
    printf("Incorrect path setting: %s \n", Shown(gLogOutputFile).Text);
    return false;
  }
  return true;
}

LogClaim OpenLogOutputFile() {
  const NamedOpen Folder = TheLogFolder().Open(gLogOutputFile);
  if (Folder != NamedOpen::kOpened) {
    if (Folder == NamedOpen::kFailed) ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  for (int Attempt = 0; Attempt < kLockAttempts; ++Attempt) {
    bool Again = false;
    const LogClaim Claim = OpenAndLock(&Again);
    if (!Again) {
      // What a rotation killed half way left under a temporary name.
      if (Claim == LogClaim::kClaimed && !gLogIsStream) RemoveLeftTemps();
      return Claim;
    }
  }
  // Another capture renames the log faster than it can be looked at.
  ReportInUse();
  return LogClaim::kInUse;
}

LogClaim ClaimLogOutputFile(bool AppendRuns) {
  // A device or a pipe is written as it is: nothing to lock or empty.
  if (gLogIsStream) return LogClaim::kClaimed;
  const int Fd = fileno(gLogOutputFileHandle);
  if (AppendRuns) return ContinueEarlierRuns();
  if (ftruncate(Fd, 0) != 0) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
}
