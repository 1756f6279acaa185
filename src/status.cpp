// The status line: how the capture is going, kept on one line of standard
// error redrawn in place while that is a terminal, and printed once on
// SIGUSR1 wherever standard error goes.
// Standard error never holds up the capture: it is written through a
// non-blocking file description of the program's own, and a line it cannot
// take at once is dropped (the next one replaces it anyway), though never
// half of one.
// The cursor rests at the start of the line, and the line goes with an
// erase to the end of the screen: when a narrower window wraps the line
// onto several rows, the terminal keeps the cursor on its first, and the
// erase takes every row of it. (Rows counted from a remembered width could
// not know whether the terminal wrapped the line or cut it.)
#include "status.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "frames.h"
#include "runevents.h"

namespace {

constexpr long long kRedrawMs = 1000;
// A rate needs this much time behind it to mean something.
constexpr long long kRateMinMs = 200;
// Back to the start of the row, and erases from there to the end of the
// screen.
constexpr const char* kErase = "\r\033[J";
// How long the end of the run waits for a terminal that takes nothing.
constexpr int kCloseWaitMs = 2000;

// Written by the signal handlers: one byte, so the store is atomic
// everywhere.
volatile bool gStatusAsked = false;
volatile bool gWindowChanged = false;
static_assert(sizeof(gStatusAsked) == 1, "the flag must be one byte");
static_assert(sizeof(gWindowChanged) == 1, "the flag must be one byte");

extern "C" void usr1_handler(int /*signo*/) { gStatusAsked = true; }
extern "C" void winch_handler(int /*signo*/) { gWindowChanged = true; }

}  // namespace

size_t StatusLine::WriteSome(const char* Text, size_t Size) {
  size_t Done = 0;
  while (Done < Size && Fd_ >= 0) {
    const ssize_t Written = write(Fd_, Text + Done, Size - Done);
    if (Written < 0) {
      const int WriteErrno = errno;
      if (WriteErrno == EINTR) continue;
      if (WriteErrno == EAGAIN || WriteErrno == EWOULDBLOCK) break;
      // The terminal is gone: no line to keep, and none for the console to
      // wait for.
      Fd_ = -1;
      Live_ = false;
      Shown_ = false;
      PendingLength_ = 0;
      return Size;
    }
    Done += static_cast<size_t>(Written);
  }
  return Done;
}

bool StatusLine::SendPending() {
  if (PendingLength_ == 0) return true;
  const size_t Done = WriteSome(Pending_, PendingLength_);
  if (PendingLength_ == 0) return true;
  memmove(Pending_, Pending_ + Done, PendingLength_ - Done);
  PendingLength_ -= Done;
  return PendingLength_ == 0;
}

bool StatusLine::WriteError(const char* Text, size_t Size) {
  if (Fd_ < 0 || Size > sizeof(Pending_) || !SendPending()) return false;
  const size_t Done = WriteSome(Text, Size);
  if (Fd_ >= 0 && Done < Size) {
    memcpy(Pending_, Text + Done, Size - Done);
    PendingLength_ = Size - Done;
  }
  return true;
}

void StatusLine::ReadColumns() {
  winsize Window = {};
  if (ioctl(Fd_, TIOCGWINSZ, &Window) == 0 && Window.ws_col > 0) {
    Columns_ = Window.ws_col;
  }
}

// A job in the background leaves the terminal to the shell's prompt.
bool StatusLine::InForeground() const {
  const pid_t Foreground = tcgetpgrp(Fd_);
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
bool StatusLine::AddField(size_t Width, const char* Text) {
  const size_t Gap = LineLength_ == 0 ? 0 : 2;
  const size_t Length = strlen(Text);
  if (LineLength_ + Gap + Length > Width ||
      LineLength_ + Gap + Length >= kLineSize) {
    return false;
  }
  memcpy(Line_ + LineLength_, "  ", Gap);
  memcpy(Line_ + LineLength_ + Gap, Text, Length);
  LineLength_ += Gap + Length;
  Line_[LineLength_] = '\0';
  return true;
}

// Forms the status at Now into Line_, at most Width characters. While the
// port is gone the wait comes first: it is what the user must see.
void StatusLine::Compose(long long Now, size_t Width) {
  if (Now - RateSinceMs_ >= kRateMinMs) {
    Rate_ = static_cast<double>(gTotalReceiveBytes - RateSinceTotal_) * 1000 /
            static_cast<double>(Now - RateSinceMs_);
    RateSinceMs_ = Now;
    RateSinceTotal_ = gTotalReceiveBytes;
  }
  constexpr size_t kFieldSize = 64;
  char Fields[10][kFieldSize];
  size_t Count = 0;
  char Span[32];
  char Amount[32];
  const long long Seconds = (Now - StartMs_) / 1000;
  const bool Lost = PortLostSinceMs_ >= 0;
  if (Lost) {
    FormatSpan(Span, Now - PortLostSinceMs_);
    (void)snprintf(Fields[Count++], kFieldSize, "waiting for port %s", Span);
  }
  // Trouble before the routine fields: a narrow terminal still shows it.
  if (Owed_ > 0) {
    (void)snprintf(Fields[Count++], kFieldSize, "hand-overs owed %d", Owed_);
  }
  (void)snprintf(Fields[Count++], kFieldSize, "%lld:%02lld:%02lld",
                 Seconds / 3600, Seconds / 60 % 60, Seconds % 60);
  FormatBytes(Amount, static_cast<double>(gTotalReceiveBytes));
  (void)snprintf(Fields[Count++], kFieldSize, "%s", Amount);
  if (!Lost) {
    FormatBytes(Amount, Rate_);
    (void)snprintf(Fields[Count++], kFieldSize, "%s/s", Amount);
  }
  (void)snprintf(Fields[Count++], kFieldSize, "piece %d", gLogFileNumber);
  if (Framed_) {
    (void)snprintf(Fields[Count++], kFieldSize, "failed frames %llu",
                   static_cast<unsigned long long>(BadFrames_));
  }
  if (!Lost) {
    if (LastByteMs_ < 0) {
      (void)snprintf(Fields[Count++], kFieldSize, "no byte yet");
    } else {
      FormatSpan(Span, Now - LastByteMs_);
      (void)snprintf(Fields[Count++], kFieldSize, "last byte %s ago", Span);
    }
  }
  (void)snprintf(Fields[Count++], kFieldSize, "reconnects %lu", Reconnects_);
  if (Tapped_) {
    (void)snprintf(Fields[Count++], kFieldSize, "tap clients %d", TapClients_);
  }

  LineLength_ = 0;
  Line_[0] = '\0';
  for (size_t Field = 0; Field < Count; ++Field) {
    if (!AddField(Width, Fields[Field])) break;
  }
  if (LineLength_ == 0) {
    // Narrower than the first field: as much of it as fits.
    const size_t Length = strlen(Fields[0]);
    LineLength_ = Length < Width ? Length : Width;
    memcpy(Line_, Fields[0], LineLength_);
    Line_[LineLength_] = '\0';
  }
}

void StatusLine::FramesCounted(const FrameCounts& Counts) {
  Framed_ = true;
  BadFrames_ = Counts.Bad;
}

void StatusLine::Draw() {
  if (!InForeground()) return;
  char Text[kLineSize + 8];
  const int Length = snprintf(Text, sizeof(Text), "%s%s\r", kErase, Line_);
  if (Length <= 0 || static_cast<size_t>(Length) >= sizeof(Text)) return;
  if (WriteError(Text, static_cast<size_t>(Length))) Shown_ = true;
}

void StatusLine::Open(int ErrorFd) {
  StartMs_ = MonotonicMs();
  RateSinceMs_ = StartMs_;
  Fd_ = ErrorFd;
  struct sigaction Action = {};
  Action.sa_flags = SA_RESTART;
  (void)sigemptyset(&Action.sa_mask);
  Action.sa_handler = usr1_handler;
  (void)sigaction(SIGUSR1, &Action, nullptr);
  if (Fd_ < 0 || isatty(Fd_) != 1) return;
  Live_ = true;
  Action.sa_handler = winch_handler;
  (void)sigaction(SIGWINCH, &Action, nullptr);
  ReadColumns();
}

void StatusLine::PortLost() { PortLostSinceMs_ = MonotonicMs(); }

void StatusLine::PortBack(long long /*WaitedMs*/, const PortIdentity& /*Was*/,
                          const PortIdentity& /*Now*/) {
  PortLostSinceMs_ = -1;
  ++Reconnects_;
}

void StatusLine::Progress() {
  const bool Moved = gTotalReceiveBytes != SeenTotal_;
  if (!Moved && !Live_ && !gStatusAsked) return;
  // One look at the clock a tick.
  const long long Now = MonotonicMs();
  if (Moved) {
    SeenTotal_ = gTotalReceiveBytes;
    LastByteMs_ = Now;
  }
  if (!Live_ && !gStatusAsked) return;
  if (gStatusAsked) {
    gStatusAsked = false;
    // A terminal that takes nothing now drops the request.
    (void)Hide();
    Compose(Now, kLineSize - 2);
    char Text[kLineSize + 1];
    const int Length = snprintf(Text, sizeof(Text), "%s\n", Line_);
    if (Length > 0 && static_cast<size_t>(Length) < sizeof(Text)) {
      (void)WriteError(Text, static_cast<size_t>(Length));
    }
    LastDrawMs_ = -1;
  }
  if (!Live_) return;
  if (gWindowChanged) {
    gWindowChanged = false;
    LastDrawMs_ = -1;
  }
  const bool Lost = PortLostSinceMs_ >= 0;
  if (LastDrawMs_ >= 0 && Now - LastDrawMs_ < kRedrawMs && Lost == DrawnLost_) {
    return;
  }
  LastDrawMs_ = Now;
  DrawnLost_ = Lost;
  // The last column is left free: a terminal that wraps there would move
  // the line down. The width is asked each time, not only on SIGWINCH,
  // which may come after the change.
  ReadColumns();
  Compose(Now, Columns_ - 1);
  Draw();
}

bool StatusLine::Hide() {
  if (!Shown_) return SendPending();
  if (!WriteError(kErase, strlen(kErase))) return false;
  Shown_ = false;
  return SendPending();
}

void StatusLine::Show() {
  if (!Live_ || Shown_ || LineLength_ == 0) return;
  // The window may have changed since the line was formed, before its
  // SIGWINCH came: a line wider than the window would wrap, leaving the
  // cursor off the line's first row.
  ReadColumns();
  Compose(MonotonicMs(), Columns_ - 1);
  Draw();
}

void StatusLine::Close() {
  const long long Deadline = MonotonicMs() + kCloseWaitMs;
  while (!Hide() && AwaitWritableUntil(Fd_, Deadline)) {
  }
  Live_ = false;
}
