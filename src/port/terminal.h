// The keyboard: standard input in its raw mode while the capture runs.
#pragma once

// Asks the key poll to look again whether the program is the foreground
// job (a job can move without a signal).
void RecheckTerminal();
void RestoreStdinMode();
// Counts what waits on standard input now as typed ahead, not a stop.
void RebaseKeys();
