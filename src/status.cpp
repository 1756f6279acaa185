// The status line: how the capture is going, kept on one line of standard
// error redrawn in place while that is a terminal, and printed once on
// SIGUSR1 wherever standard error goes; and the port's line-error counters.
// Standard error never holds up the capture: it is written through a
// non-blocking file description of the program's own, and a line it cannot
// take at once is dropped (the next one replaces it anyway).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diagtap.h"

namespace {

constexpr long long kRedrawMs = 1000;
// A rate needs this much time behind it to mean something.
constexpr long long kRateMinMs = 200;
constexpr size_t kLineSize = 256;
// Erases from the cursor to the end of the line.
constexpr const char* kEraseLine = "\033[K";

// Written by the signal handlers: one byte, so the store is atomic
// everywhere.
volatile bool gStatusAsked = false;
volatile bool gWindowChanged = false;
static_assert(sizeof(gStatusAsked) == 1, "the flag must be one byte");
static_assert(sizeof(gWindowChanged) == 1, "the flag must be one byte");

extern "C" void usr1_handler(int /*signo*/) { gStatusAsked = true; }
extern "C" void winch_handler(int /*signo*/) { gWindowChanged = true; }

int gStatusFd = -1;
// The line is kept on the terminal, and is on the screen now.
bool gLive = false;
bool gShown = false;
size_t gColumns = 80;
long long gStartMs = 0;
long long gLastDrawMs = -1;
// Whether the line drawn last said the port was gone: a change is shown at
// once.
bool gDrawnLost = false;
long long gLastByteMs = -1;
uint64_t gSeenTotal = 0;
long long gRateSinceMs = 0;
uint64_t gRateSinceTotal = 0;
double gRate = 0;
// Since when (MonotonicMs) the port has been gone, -1 while it is there,
// and how often it came back.
long long gPortLostSinceMs = -1;
unsigned long gReconnects = 0;
char gLine[kLineSize];
size_t gLineLength = 0;

struct LineErrorsBase {
  bool Known;
  serial_icounter_struct Counts;
};
LineErrorsBase gLineErrorsBase = {};

// Writes Text whole or, when standard error cannot take it now, drops it.
void WriteError(const char* Text, size_t Size) {
  if (gStatusFd < 0) return;
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Written = write(gStatusFd, Text + Done, Size - Done);
    if (Written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Done += static_cast<size_t>(Written);
  }
}

void ReadColumns() {
  winsize Window = {};
  if (ioctl(gStatusFd, TIOCGWINSZ, &Window) == 0 && Window.ws_col > 0) {
    gColumns = Window.ws_col;
  }
}

// A job in the background leaves the terminal to the shell's prompt.
bool InForeground() {
  const pid_t Foreground = tcgetpgrp(gStatusFd);
  return Foreground == -1 || Foreground == getpgrp();
}

void FormatBytes(char (&Out)[32], double Bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t Unit = 0;
  while (Bytes >= 1024 && Unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    Bytes /= 1024;
    ++Unit;
  }
  if (Unit == 0) {
    (void)snprintf(Out, sizeof(Out), "%.0f B", Bytes);
  } else {
    (void)snprintf(Out, sizeof(Out), "%.1f %s", Bytes, kUnits[Unit]);
  }
}

void FormatSpan(char (&Out)[32], long long Ms) {
  if (Ms < 60000) {
    (void)snprintf(Out, sizeof(Out), "%.1f s", static_cast<double>(Ms) / 1000);
    return;
  }
  const long long Seconds = Ms / 1000;
  (void)snprintf(Out, sizeof(Out), "%lld:%02lld:%02lld", Seconds / 3600,
                 Seconds / 60 % 60, Seconds % 60);
}

// Appends a field when it fits within Width, two spaces apart; the fields
// come in the order of their importance, so a narrow window keeps the first.
bool AddField(size_t Width, const char* Text) {
  const size_t Gap = gLineLength == 0 ? 0 : 2;
  const size_t Length = strlen(Text);
  if (gLineLength + Gap + Length > Width ||
      gLineLength + Gap + Length >= kLineSize) {
    return false;
  }
  memcpy(gLine + gLineLength, "  ", Gap);
  memcpy(gLine + gLineLength + Gap, Text, Length);
  gLineLength += Gap + Length;
  gLine[gLineLength] = '\0';
  return true;
}

// Forms the status at Now into gLine, at most Width characters. While the
// port is gone the wait comes first: it is what the user must see.
void Compose(long long Now, size_t Width) {
  if (Now - gRateSinceMs >= kRateMinMs) {
    gRate = static_cast<double>(gTotalReceiveBytes - gRateSinceTotal) * 1000 /
            static_cast<double>(Now - gRateSinceMs);
    gRateSinceMs = Now;
    gRateSinceTotal = gTotalReceiveBytes;
  }
  constexpr size_t kFieldSize = 64;
  char Fields[6][kFieldSize];
  size_t Count = 0;
  char Span[32];
  char Amount[32];
  const long long Seconds = (Now - gStartMs) / 1000;
  const bool Lost = gPortLostSinceMs >= 0;
  if (Lost) {
    FormatSpan(Span, Now - gPortLostSinceMs);
    (void)snprintf(Fields[Count++], kFieldSize, "waiting for port %s", Span);
  }
  (void)snprintf(Fields[Count++], kFieldSize, "%lld:%02lld:%02lld",
                 Seconds / 3600, Seconds / 60 % 60, Seconds % 60);
  FormatBytes(Amount, static_cast<double>(gTotalReceiveBytes));
  (void)snprintf(Fields[Count++], kFieldSize, "%s", Amount);
  if (!Lost) {
    FormatBytes(Amount, gRate);
    (void)snprintf(Fields[Count++], kFieldSize, "%s/s", Amount);
  }
  (void)snprintf(Fields[Count++], kFieldSize, "piece %d", gLogFileNumber);
  if (!Lost) {
    if (gLastByteMs < 0) {
      (void)snprintf(Fields[Count++], kFieldSize, "no byte yet");
    } else {
      FormatSpan(Span, Now - gLastByteMs);
      (void)snprintf(Fields[Count++], kFieldSize, "last byte %s ago", Span);
    }
  }
  (void)snprintf(Fields[Count++], kFieldSize, "reconnects %lu", gReconnects);

  gLineLength = 0;
  gLine[0] = '\0';
  for (size_t Field = 0; Field < Count; ++Field) {
    if (!AddField(Width, Fields[Field])) break;
  }
  if (gLineLength == 0) {
    // Narrower than the first field: as much of it as fits.
    const size_t Length = strlen(Fields[0]);
    gLineLength = Length < Width ? Length : Width;
    memcpy(gLine, Fields[0], gLineLength);
    gLine[gLineLength] = '\0';
  }
}

void Draw() {
  if (!InForeground()) return;
  char Text[kLineSize + 8];
  const int Length = snprintf(Text, sizeof(Text), "\r%s%s", gLine, kEraseLine);
  if (Length <= 0 || static_cast<size_t>(Length) >= sizeof(Text)) return;
  WriteError(Text, static_cast<size_t>(Length));
  gShown = true;
}

}  // namespace

void StatusOpen(int ErrorFd) {
  gStartMs = MonotonicMs();
  gRateSinceMs = gStartMs;
  gStatusFd = ErrorFd;
  struct sigaction Action = {};
  Action.sa_flags = SA_RESTART;
  (void)sigemptyset(&Action.sa_mask);
  Action.sa_handler = usr1_handler;
  (void)sigaction(SIGUSR1, &Action, nullptr);
  if (gStatusFd < 0 || isatty(gStatusFd) != 1) return;
  gLive = true;
  Action.sa_handler = winch_handler;
  (void)sigaction(SIGWINCH, &Action, nullptr);
  ReadColumns();
}

void StatusPortLost() { gPortLostSinceMs = MonotonicMs(); }

void StatusPortBack() {
  gPortLostSinceMs = -1;
  ++gReconnects;
}

void StatusTick() {
  if (gTotalReceiveBytes != gSeenTotal) {
    gSeenTotal = gTotalReceiveBytes;
    gLastByteMs = MonotonicMs();
  }
  if (!gLive && !gStatusAsked) return;
  const long long Now = MonotonicMs();
  if (gStatusAsked) {
    gStatusAsked = false;
    StatusHide();
    Compose(Now, kLineSize - 2);
    char Text[kLineSize + 1];
    const int Length = snprintf(Text, sizeof(Text), "%s\n", gLine);
    if (Length > 0 && static_cast<size_t>(Length) < sizeof(Text)) {
      WriteError(Text, static_cast<size_t>(Length));
    }
    gLastDrawMs = -1;
  }
  if (!gLive) return;
  if (gWindowChanged) {
    gWindowChanged = false;
    ReadColumns();
    gLastDrawMs = -1;
  }
  const bool Lost = gPortLostSinceMs >= 0;
  if (gLastDrawMs >= 0 && Now - gLastDrawMs < kRedrawMs && Lost == gDrawnLost) {
    return;
  }
  gLastDrawMs = Now;
  gDrawnLost = Lost;
  // The last column is left free: a terminal that wraps there would move
  // the line down.
  Compose(Now, gColumns - 1);
  Draw();
}

void StatusHide() {
  if (!gLive || !gShown) return;
  WriteError("\r", 1);
  WriteError(kEraseLine, strlen(kEraseLine));
  gShown = false;
}

void StatusShow() {
  if (gLive && !gShown && gLineLength > 0) Draw();
}

void StatusClose() {
  StatusHide();
  gLive = false;
}

void LineErrorsOpened(int Port) {
  gLineErrorsBase.Known =
      ioctl(Port, TIOCGICOUNT, &gLineErrorsBase.Counts) == 0;
}

LineErrors LineErrorsNow(int Port) {
  LineErrors Errors = {};
  serial_icounter_struct Counts = {};
  if (Port < 0 || !gLineErrorsBase.Known ||
      ioctl(Port, TIOCGICOUNT, &Counts) != 0) {
    return Errors;
  }
  const serial_icounter_struct& Base = gLineErrorsBase.Counts;
  Errors.Known = true;
  Errors.Overrun = Counts.overrun - Base.overrun;
  Errors.BufOverrun = Counts.buf_overrun - Base.buf_overrun;
  Errors.Frame = Counts.frame - Base.frame;
  Errors.Parity = Counts.parity - Base.parity;
  Errors.Brk = Counts.brk - Base.brk;
  return Errors;
}

void ReportLineErrors(const LineErrors& Errors) {
  if (!Errors.Known || (Errors.Overrun | Errors.BufOverrun | Errors.Frame |
                        Errors.Parity | Errors.Brk) == 0) {
    return;
  }
  printf(
      "Diag port %s reported line errors: overrun %ld, buffer overrun %ld, "
      "framing %ld, parity %ld, break %ld \n",
      gDiagModemPort, Errors.Overrun, Errors.BufOverrun, Errors.Frame,
      Errors.Parity, Errors.Brk);
}
