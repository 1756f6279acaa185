// The numbered names of the log's pieces, in the log's directory.
#pragma once

#include <climits>
#include <cstddef>

#include "diagtap.h"

// No piece takes this number: a run whose next piece would need it has
// none left (the count after it would wrap).
constexpr int kNoNumberLeft = INT_MAX;
// Forms the name of closed piece Number; false if it does not fit.
bool FormNumberedName(char (&Out)[kNumberedNameSize], int Number);
// True when the active file's name fits its directory but a numbered name
// would not: every rotation would then fail and the file grow without end.
bool NumberedNamesTooLong();
// Room for a piece's file in the log's directory under any name.
constexpr size_t kPieceFileSize = 2 * kPathSize;
// The lowest number of a piece in the log's directory, whatever suffix a
// hand-over gave it; -1 for none.
int OldestPieceNumber();
// The number past the highest piece in the log's directory, whatever
// suffix a hand-over gave it; 0 for none.
int PastHighestPiece();
// The file that holds piece Number now: its numbered name, or with
// AnySuffix the first file of its name and number followed by anything.
bool FindPieceFile(int Number, bool AnySuffix, char (&Out)[kPieceFileSize]);
enum class PieceFile { kOwn, kMissing, kForeign };
// What the piece file Path is: a regular file of the program's user, none,
// or something else (a link, a FIFO, another user's file), which is never
// handed over or removed.
PieceFile PieceFileState(const char* Path);
// Removes the piece file Path when it is a regular file of the program's
// user.
bool RemovePieceFile(const char* Path);
// Whether Path names a numbered piece of the log, in the log's directory
// (once the log's name is split).
bool IsPieceOfTheLog(const char* Path);
