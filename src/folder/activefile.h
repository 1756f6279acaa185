// What the claim of the log at a start shares with the active file's
// rotations (log files' own; no other module uses it).
#pragma once

#include <cstdio>

// The stream of the descriptor Fd, positioned where Fd is; null (Fd
// closed) when none can be had.
FILE* AttachStream(int Fd);
// Gives the active file the name Piece and puts a new, empty, locked file
// in its place; 0, or the error number with the old stream still open.
int ClosePieceAs(const char* Piece);
// The one message for a log that cannot be created, emptied, closed as a
// piece or reopened.
void ReportLogOpenFailure();
// Flushes the active stream and syncs it to the disk, reporting a failure.
bool SyncActive();
// Says that the pieces' numbers are used up.
void ReportNoNumberLeft();
