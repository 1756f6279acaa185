// The stop requests: a key or a stop signal.
#pragma once

// A key or a stop signal asks the capture, or a wait, to end.
bool StopRequested();
// Forgets the stop requests so far, so that only a new one ends a wait.
void RearmStop();
