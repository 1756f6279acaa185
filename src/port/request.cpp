// Request file: the bytes of a file sent to the modem before the capture,
// piece by piece through the port exchange, so that what the modem answers
// is recorded ahead of what follows.
#include "port/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagtap.h"
#include "folder/logfile.h"
#include "namedopen.h"
#include "port/stop.h"
#include "shown.h"

namespace {

// Small enough that a port takes each piece whole while the modem reads:
// a piece the port refuses is dropped whole after the port exchange's
// retries, not cut at an arbitrary byte of a large write.
constexpr size_t kRequestPieceSize = 512;

// Open from the start-up check until the sending, so that the file sent is
// the file that was checked.
int gRequestFileHandle = -1;
// Its size at the check, for a regular file; what a stopped sending
// counts as the whole.
size_t gRequestFileSize = 0;
// Its name, for the messages.
const char* gRequestFile = "";

void CloseRequestFile() {
  if (gRequestFileHandle >= 0) (void)close(gRequestFileHandle);
  gRequestFileHandle = -1;
}

}  // namespace

bool OpenRequestFile(const char* Path) {
  gRequestFile = Path;
  if (gRequestFile[0] == '\0') return true;
  // May be a link, as /dev/stdin is, but not another user's, nor another
  // user's file: what it holds goes to the modem.
  int Handle = -1;
  int OpenErrno = 0;
  const NamedOpen Opened =
      OpenNamed(gRequestFile, O_RDONLY, false, &Handle, &OpenErrno);
  if (Opened == NamedOpen::kRefused) return false;
  if (Opened != NamedOpen::kOpened) Handle = -1;
  struct stat Info = {};
  if (Handle >= 0 && fstat(Handle, &Info) == 0 && S_ISDIR(Info.st_mode)) {
    OpenErrno = EISDIR;
    (void)close(Handle);
  } else if (Handle >= 0) {
    gRequestFileHandle = Handle;
    gRequestFileSize =
        S_ISREG(Info.st_mode) ? static_cast<size_t>(Info.st_size) : 0;
    return true;
  }
  printf("Failed to open request file: %s: %s \n", Shown(gRequestFile).Text,
         strerror(OpenErrno));
  return false;
}

bool SendRequestFile(int DiagPort, bool (*StopRequested)()) {
  if (gRequestFileHandle < 0) return true;
  unsigned char Piece[kRequestPieceSize];
  size_t Read = 0;
  size_t Sent = 0;
  bool Whole = false;
  while (!StopRequested()) {
    const ssize_t Size = read(gRequestFileHandle, Piece, sizeof(Piece));
    if (Size < 0) {
      const int ReadErrno = errno;
      if (ReadErrno == EINTR) continue;
      printf("Failed to read request file: %s: %s \n", Shown(gRequestFile).Text,
             strerror(ReadErrno));
      break;
    }
    if (Size == 0) {
      Whole = true;
      break;
    }
    Read += static_cast<size_t>(Size);
    const size_t Taken =
        SendToDiagPort(DiagPort, Piece, static_cast<size_t>(Size));
    Sent += Taken;
    // The report of a piece the port refused is shown while the modem is
    // still busy, not at the end of a long sending.
    if (Taken != static_cast<size_t>(Size)) (void)fflush(stdout);
  }
  CloseRequestFile();
  // Stopped early, the file's size at the check is the whole; a pipe's
  // whole is what it gave.
  const size_t Total =
      Whole || Read > gRequestFileSize ? Read : gRequestFileSize;
  printf("Sent %zu of %zu bytes of %s to the Diag port \n", Sent, Total,
         Shown(gRequestFile).Text);
  (void)fflush(stdout);
  return !LogDataLost();
}
