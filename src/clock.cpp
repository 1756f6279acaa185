// The clock every wait and every interval of the program is measured by.
#include <time.h>

#include "diagtap.h"

long long MonotonicMs() {
  timespec Now = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<long long>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}
