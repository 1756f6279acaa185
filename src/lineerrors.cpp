// The port's line-error counters as the driver keeps them (TIOCGICOUNT):
// taken as a base when the port opens, told at the end when they moved.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "diagtap.h"
#include "shown.h"

namespace {

// The one base shared by the functions below; Counts means something only while Known is true.
struct LineErrorsBase {
  bool Known;
  serial_icounter_struct Counts;
};
LineErrorsBase gLineErrorsBase = {};

}  // namespace

// Each call replaces the base, so later differences count from the latest open; a driver that
// refuses the ioctl leaves Known false.
void LineErrorsOpened(int Port) {
  gLineErrorsBase.Known =
      ioctl(Port, TIOCGICOUNT, &gLineErrorsBase.Counts) == 0;
}

LineErrors LineErrorsNow(int Port) {
  LineErrors Errors = {};
  serial_icounter_struct Counts = {};
  // Without an open port, a base or a fresh reading, the result stays all zero with Known false,
  // which ReportLineErrors passes over silently.
  if (Port < 0 || !gLineErrorsBase.Known ||
      ioctl(Port, TIOCGICOUNT, &Counts) != 0) {
    return Errors;
  }
  const serial_icounter_struct& Base = gLineErrorsBase.Counts;
  Errors.Known = true;
  // The driver's counts run on across opens: a base of 5 and a reading of 8 give 3.
  Errors.Overrun = Counts.overrun - Base.overrun;
  Errors.BufOverrun = Counts.buf_overrun - Base.buf_overrun;
  Errors.Frame = Counts.frame - Base.frame;
  Errors.Parity = Counts.parity - Base.parity;
  Errors.Brk = Counts.brk - Base.brk;
  return Errors;
}

void ReportLineErrors(const LineErrors& Errors) {
  // The OR is zero only when every difference is zero.
  if (!Errors.Known || (Errors.Overrun | Errors.BufOverrun | Errors.Frame |
                        Errors.Parity | Errors.Brk) == 0) {
    return;
  }
  printf(
      "Diag port %s reported line errors: overrun %ld, buffer overrun %ld, "
      "framing %ld, parity %ld, break %ld \n",
      Shown(gDiagModemPort).Text, Errors.Overrun, Errors.BufOverrun,
      Errors.Frame, Errors.Parity, Errors.Brk);
}
