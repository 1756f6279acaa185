// The port's line-error counters as the driver keeps them (TIOCGICOUNT):
// taken as a base when the port opens, told at the end when they moved.
#include "port/lineerrors.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>

#include "diagtap.h"
#include "runevents.h"
#include "shown.h"

namespace {

struct LineErrorsBase {
  bool Known;
  serial_icounter_struct Counts;
};
LineErrorsBase gLineErrorsBase = {};

// How far a counter moved from Base to Now. The driver counts in 32 bits
// without sign and the counters wrap: the difference is taken the same way.
long Moved(int Base, int Now) {
  return static_cast<long>(static_cast<uint32_t>(Now) -
                           static_cast<uint32_t>(Base));
}

}  // namespace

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
  Errors.Overrun = Moved(Base.overrun, Counts.overrun);
  Errors.BufOverrun = Moved(Base.buf_overrun, Counts.buf_overrun);
  Errors.Frame = Moved(Base.frame, Counts.frame);
  Errors.Parity = Moved(Base.parity, Counts.parity);
  Errors.Brk = Moved(Base.brk, Counts.brk);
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
      Shown(gDiagModemPort).Text, Errors.Overrun, Errors.BufOverrun,
      Errors.Frame, Errors.Parity, Errors.Brk);
}
