// The stop requests: the flags the stop signals set, and the keys that ask
// for a stop. Every module that waits asks here, so none of
// them has to call back into the capture run.
#include "port/stop.h"

#include <signal.h>

#include <cstdio>

#include "diagtap.h"
#include "port/terminal.h"

bool StopRequested() { return gExitApp || keyPress() != 0; }

void RearmStop() {
  gExitApp = false;
  RebaseKeys();
}

extern "C" void term_handler(int signo) {
  if (signo != SIGINT && signo != SIGTERM && signo != SIGHUP) return;
  // The first stop signal is the one the journal gives as the reason.
  if (gExitSignal == 0) gExitSignal = static_cast<unsigned char>(signo);
  gExitApp = true;
}

void SetSigHandler(int sig, const char* desc, bool bSet) {
  if (signal(sig, bSet ? term_handler : SIG_IGN) == SIG_ERR) {
    printf("\nUnable to %s %s\n", bSet ? "catch" : "reset", desc);
  }
}
