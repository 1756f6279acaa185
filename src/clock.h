// The clocks, and a bounded wait for a descriptor to take a write.
#pragma once

// Milliseconds of a clock that only moves forward.
long long MonotonicMs();
// Microseconds of the wall clock (UTC).
long long RealtimeUs();
// Waits until Fd may take a write, a signal arrives or DeadlineMs (of
// MonotonicMs) passes; false, without waiting, once it has passed.
bool AwaitWritableUntil(int Fd, long long DeadlineMs);
