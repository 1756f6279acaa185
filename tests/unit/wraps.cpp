#include "wraps.h"

#include <unistd.h>

#include <cstdlib>

int gPauseCount = 0;
unsigned long long gPausedMicroseconds = 0;
bool gPausesSleep = false;
void (*gOnPause)() = nullptr;
size_t gFailAllocationOfSize = 0;

void ResetPauses() {
  gPauseCount = 0;
  gPausedMicroseconds = 0;
  gPausesSleep = false;
  gOnPause = nullptr;
}

extern "C" {
int __real_usleep(useconds_t usec);
void* __real_malloc(size_t size);

int __wrap_usleep(useconds_t usec) {
  ++gPauseCount;
  gPausedMicroseconds += usec;
  if (gOnPause != nullptr) gOnPause();
  return gPausesSleep ? __real_usleep(usec) : 0;
}

void* __wrap_malloc(size_t size) {
  if (size != 0 && size == gFailAllocationOfSize) return nullptr;
  return __real_malloc(size);
}
}
