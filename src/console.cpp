// The console: standard output as the program writes it for a person. The
// capture never waits for it and never dies with it: lines the console
// cannot take at once wait in a bounded queue, written through a
// non-blocking file description of the program's own (the shell's stays as
// it is), and a console that went away is dropped.
#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "diagtap.h"

namespace {

// Makes room around each write; null for none.
ConsoleNeighbour* gNeighbour = nullptr;

// Room for some hundreds of lines: a stalled console costs no more.
constexpr size_t kConsoleQueueSize = 32768;
// How long the end of a run waits for a stalled console.
constexpr int kConsoleFinalWaitMs = 2000;

char gConsoleQueue[kConsoleQueueSize];
size_t gConsoleQueued = 0;
int gConsoleFd = -1;
// The console went away (a closed pipe): everything after is dropped.
bool gConsoleGone = false;
// A line is being dropped: its remaining fragments are dropped too.
bool gDroppingLine = false;
// Bytes of the line not yet ended at the end of the queue.
size_t gPartialLine = 0;
unsigned long gDroppedLines = 0;

// Writes what the console takes now; true when the queue is empty.
bool WriteQueued() {
  while (gConsoleQueued > 0 && !gConsoleGone) {
    const ssize_t Written = write(gConsoleFd, gConsoleQueue, gConsoleQueued);
    if (Written < 0) {
      const int WriteErrno = errno;
      if (WriteErrno == EINTR) continue;
      if (WriteErrno == EAGAIN || WriteErrno == EWOULDBLOCK) return false;
      // The reader is gone (EPIPE) or the device failed: nobody to tell.
      gConsoleGone = true;
      break;
    }
    const auto Taken = static_cast<size_t>(Written);
    memmove(gConsoleQueue, gConsoleQueue + Taken, gConsoleQueued - Taken);
    gConsoleQueued -= Taken;
  }
  if (gConsoleGone) gConsoleQueued = 0;
  return true;
}

void Enqueue(const char* Text, size_t Size) {
  memcpy(gConsoleQueue + gConsoleQueued, Text, Size);
  gConsoleQueued += Size;
}

// Takes Size bytes of standard output into the queue, whole lines or
// nothing of them, counting the lines that do not fit.
void TakeText(const char* Text, size_t Size) {
  size_t At = 0;
  while (At < Size) {
    const void* Newline = memchr(Text + At, '\n', Size - At);
    const size_t End =
        Newline == nullptr
            ? Size
            : static_cast<size_t>(static_cast<const char*>(Newline) - Text) + 1;
    const size_t Fragment = End - At;
    if (gDroppingLine) {
      // The rest of a line already dropped.
    } else if (Fragment <= kConsoleQueueSize - gConsoleQueued) {
      Enqueue(Text + At, Fragment);
      gPartialLine += Fragment;
    } else {
      // The line's start, when still queued, goes with it.
      if (gPartialLine <= gConsoleQueued) gConsoleQueued -= gPartialLine;
      ++gDroppedLines;
      gDroppingLine = true;
    }
    if (Newline != nullptr) {
      gDroppingLine = false;
      gPartialLine = 0;
    }
    At = End;
  }
}

void TellDroppedLines() {
  if (gDroppedLines == 0 || gConsoleQueued != 0) return;
  char Line[96];
  const int Len =
      snprintf(Line, sizeof(Line), "Console too slow: %lu lines dropped \n",
               gDroppedLines);
  if (Len > 0 && static_cast<size_t>(Len) < sizeof(Line)) {
    Enqueue(Line, static_cast<size_t>(Len));
  }
  gDroppedLines = 0;
}

ssize_t ConsoleWrite(void* /*Cookie*/, const char* Text, size_t Size) {
  if (!gConsoleGone) {
    TakeText(Text, Size);
    (void)ConsoleFlushQueue();
  }
  // Taken whole: standard output never reports an error to the program.
  return static_cast<ssize_t>(Size);
}

int ConsoleClose(void* /*Cookie*/) { return 0; }

}  // namespace

void ConsoleOpen() {
  // A reader that went away must not kill the capture between a rename and
  // the reopen of the log.
  (void)signal(SIGPIPE, SIG_IGN);
  gConsoleFd = OwnStandardDescription(1, -1);
  if (gConsoleFd < 0) return;
  const cookie_io_functions_t Functions = {nullptr, ConsoleWrite, nullptr,
                                           ConsoleClose};
  FILE* Console = fopencookie(nullptr, "w", Functions);
  if (Console == nullptr) {
    (void)close(gConsoleFd);
    gConsoleFd = -1;
    return;
  }
  // Buffered as standard output on a pipe or a terminal would be, so the
  // lines leave the program where they did before.
  (void)setvbuf(Console, nullptr, isatty(1) == 1 ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = Console;
}

int OwnStandardDescription(int StdFd, int NotStalling) {
  struct stat Std = {};
  if (fstat(StdFd, &Std) != 0) return -1;
  if (!S_ISFIFO(Std.st_mode) && !S_ISCHR(Std.st_mode)) return NotStalling;
  char Path[32];
  (void)snprintf(Path, sizeof(Path), "/proc/self/fd/%d", StdFd);
  const int Fd = open(Path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return -1;
  struct stat Opened = {};
  // The same pipe or terminal, not a fresh file of that name.
  if (fstat(Fd, &Opened) != 0 || Opened.st_dev != Std.st_dev ||
      Opened.st_ino != Std.st_ino) {
    (void)close(Fd);
    return -1;
  }
  return Fd;
}

bool ConsoleFlushQueue() {
  if (gConsoleFd < 0 || (gConsoleQueued == 0 && gDroppedLines == 0)) {
    return true;
  }
  // The status line makes room for the text and comes back once the text
  // is out whole; text written next to a line still on the screen would be
  // glued to it.
  if (gNeighbour != nullptr && !gNeighbour->Hide()) return false;
  if (!WriteQueued()) return false;
  TellDroppedLines();
  if (!WriteQueued()) return false;
  if (gNeighbour != nullptr) gNeighbour->Show();
  return true;
}

void ConsoleShares(ConsoleNeighbour* Neighbour) { gNeighbour = Neighbour; }

bool ConsolePending() { return gConsoleQueued != 0; }

void ConsoleFinish() {
  (void)fflush(stdout);
  if (gConsoleFd < 0) return;
  const long long Deadline = MonotonicMs() + kConsoleFinalWaitMs;
  while (!ConsoleFlushQueue() && AwaitWritableUntil(gConsoleFd, Deadline)) {
  }
}
