// The clock every wait and every interval of the program is measured by.
#include "clock.h"

#include <poll.h>
#include <time.h>

#include "diagtap.h"

long long MonotonicMs() {
  timespec Now = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<long long>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

long long RealtimeUs() {
  timespec Now = {};
  (void)clock_gettime(CLOCK_REALTIME, &Now);
  return static_cast<long long>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

bool AwaitWritableUntil(int Fd, long long DeadlineMs) {
  const long long Left = DeadlineMs - MonotonicMs();
  if (Left <= 0) return false;
  pollfd Entry = {Fd, POLLOUT, 0};
  (void)poll(&Entry, 1, static_cast<int>(Left));
  return true;
}
