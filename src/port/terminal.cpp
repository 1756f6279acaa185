// The keyboard: which bytes on standard input stop a capture, and the
// terminal's mode while the program is its foreground job.
#include "port/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "diagtap.h"

namespace {

// Written by the SIGCONT handler: the job may have moved between the
// foreground and the background.
volatile bool gTerminalMoved = false;
static_assert(sizeof(gTerminalMoved) == 1, "the flag must be one byte");

extern "C" void cont_handler(int /*signo*/) { gTerminalMoved = true; }

// A move without a signal is looked for at most this often: at every wait
// of an idle capture (half its wait), not at every wait of a busy port.
constexpr long long kRecheckMs = 25;
long long gLastRecheckMs = -1;

// Off when standard input cannot hold a key (a regular file).
bool gKeyPollEnabled = true;
// Standard input is a terminal: a key counts only while the program is its
// foreground job.
bool gKeyIsTerminal = false;
bool gKeyForeground = false;
// Bytes that waited on standard input when they stopped counting as keys
// (typed ahead, or the key that already stopped the capture).
int gKeyTypeAhead = 0;
// The mode the terminal had when it was handed to the program, put back at
// the end from the foreground only.
bool gStdinModeSaved = false;
termios gSavedStdinMode = {};

// True while the program's process group owns the terminal on standard
// input. A terminal that is not the controlling one (a serial console, a
// pty handed over) has no foreground job and is the program's to use.
bool OwnsTerminal() {
  const pid_t Foreground = tcgetpgrp(0);
  return Foreground == -1 || Foreground == getpgrp();
}

// Holds a stop from the keyboard for as long as it lives. A stop between
// the look at the foreground and the change of the mode would let the
// change land, after "bg", on a terminal the shell has taken back.
class StopsHeld {
 public:
  StopsHeld() {
    sigset_t Stops;
    (void)sigemptyset(&Stops);
    (void)sigaddset(&Stops, SIGTSTP);
    (void)pthread_sigmask(SIG_BLOCK, &Stops, &Was_);
  }
  ~StopsHeld() { (void)pthread_sigmask(SIG_SETMASK, &Was_, nullptr); }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;

 private:
  sigset_t Was_ = {};
};

// Switches the terminal to key-at-a-time whenever the program is its
// foreground job and finds it in line mode (at start, or handed back by the
// shell after a stop), keeping the mode it was handed for the end.
void FollowTerminal() {
  const StopsHeld Held;
  gKeyForeground = OwnsTerminal();
  // In the background the terminal belongs to the shell, its mode too: it
  // is never touched from there.
  if (!gKeyForeground) return;
  termios Settings;
  if (tcgetattr(0, &Settings) != 0 || (Settings.c_lflag & ICANON) == 0) return;
  gSavedStdinMode = Settings;
  gStdinModeSaved = true;
  Settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  (void)tcsetattr(0, TCSANOW, &Settings);
  // What was typed before now is meant for the shell, not a stop.
  int Waiting = 0;
  gKeyTypeAhead = ioctl(0, FIONREAD, &Waiting) == 0 ? Waiting : 0;
}

}  // namespace

void Key_IO_Init() {
  gKeyPollEnabled = true;
  gKeyIsTerminal = false;
  gKeyForeground = false;
  gKeyTypeAhead = 0;
  struct stat Input = {};
  // A file is not a keyboard.
  if (fstat(0, &Input) == 0 && S_ISREG(Input.st_mode)) {
    gKeyPollEnabled = false;
    return;
  }
  termios Settings;
  if (tcgetattr(0, &Settings) != 0) return;
  gKeyIsTerminal = true;
  // Output and the terminal's mode never stop the capture from the
  // background; the program checks the foreground itself.
  (void)signal(SIGTTOU, SIG_IGN);
  struct sigaction Cont = {};
  Cont.sa_handler = cont_handler;
  Cont.sa_flags = SA_RESTART;
  (void)sigemptyset(&Cont.sa_mask);
  (void)sigaction(SIGCONT, &Cont, nullptr);
  FollowTerminal();
  setbuf(stdin, nullptr);
}

void RecheckTerminal() {
  // Only a terminal has a foreground job to follow.
  if (!gKeyIsTerminal) return;
  const long long Now = MonotonicMs();
  if (gLastRecheckMs >= 0 && Now - gLastRecheckMs < kRecheckMs) return;
  gLastRecheckMs = Now;
  gTerminalMoved = true;
}

void RestoreStdinMode() {
  if (!gStdinModeSaved) return;
  gStdinModeSaved = false;
  const StopsHeld Held;
  if (gKeyIsTerminal && !OwnsTerminal()) return;
  (void)tcsetattr(0, TCSANOW, &gSavedStdinMode);
}

void RebaseKeys() {
  int Waiting = 0;
  gKeyTypeAhead = ioctl(0, FIONREAD, &Waiting) == 0 ? Waiting : 0;
}

int keyPress() {
  if (!gKeyPollEnabled) return 0;
  if (gKeyIsTerminal) {
    if (gTerminalMoved) {
      gTerminalMoved = false;
      FollowTerminal();
    }
    if (!gKeyForeground) return 0;
  }
  int KeyInput = 0;
  // Standard input that cannot be asked (/dev/null) never holds a key.
  if (ioctl(0, FIONREAD, &KeyInput) != 0) return 0;
  return KeyInput > gKeyTypeAhead ? KeyInput - gKeyTypeAhead : 0;
}
