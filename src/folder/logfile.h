// The log files: the claim of the log at a start, the active file and its
// rotation into numbered pieces (their names are in piecenames.h).
#pragma once

#include <cstdint>

#include "diagtap.h"
#include "folder/piecenames.h"
#include "frames.h"
#include "runevents.h"

// The log is a device, a pipe or a socket: written as it is, never rotated,
// locked or emptied.
bool LogIsStream();
// A failure of the log files has lost data (the one-shot read of the port
// exchange has no result to report it with).
bool LogDataLost();
// A write of the log failed (and was told, once a run).
bool LogWriteFailed();

// With -a, a start numbers its pieces from Number at least (the number an
// earlier run kept), whatever pieces the folder holds.
void NumberPiecesFrom(int Number);

// Before anything is opened: refuses, with its message, a log that is the
// port itself or whose numbered names cannot exist in its directory, and
// splits the configured name into its parts.
bool CheckLogTarget();
enum class LogClaim { kClaimed, kInUse, kFailed };
// Opens the configured log and locks it against a second capture, without
// changing it; kInUse or kFailed, with its message, when it is another
// capture's, cannot be created or is refused (a link or a file of another
// user).
LogClaim OpenLogOutputFile();
// Once the port is ready: empties the log, or with AppendRuns closes what
// an earlier run left as its next piece. A device or a pipe is taken as it
// is.
LogClaim ClaimLogOutputFile(bool AppendRuns);

enum class RecordResult { kRecorded, kReopenFailed, kWriteFailed };
// How a rotation reports itself: the capture loop announces the rename at
// once and advances the counters before reopening; the one-shot read of the
// port exchange announces it only after a successful reopen.
enum class RotationStyle { kCaptureLoop, kOneShotRead };
// Makes a rename in the log's directory survive a power cut.
void SyncLogDirectory();
// Where the log files report the pieces they close; none until set.
void LogReportsTo(RunEvents* Events);
// With Scanner (null for none), what is written is counted as frames and a
// rotation cuts at a frame's end.
void LogCountsFrames(FrameScanner* Scanner);
// The frames that ended in the active file, and in the whole run.
FrameCounts ActiveFrames();
FrameCounts FrameTotals();
// The bytes at the end of the active file that a cut at a frame's end may
// still move to the next piece: the rest of it stays where it is.
uint64_t ActiveBytesThatMayMove();
// The rotation rule: whether a chunk of n bytes closes the active file as a
// piece before it is written.
bool ChunkStartsNewPiece(size_t n);
// Closes the active file as a piece now, Reason ("clock", "signal") told
// with it, when it holds bytes. With frame counting it closes at the last
// frame end, the frame not ended yet beginning the next piece; while the
// file holds nothing but a frame not ended yet, it stays open.
RecordResult CutActivePiece(const char* Reason);
// With frame counting, whether the active file ends right after a frame;
// always true without.
bool ActiveEndsAtFrame();
// The chunk recorded next was read at Us (microseconds of the wall clock;
// 0 when not known): a piece closed before its bytes, or within them, tells
// the next piece's first byte by the time it was read.
void ChunkReadAt(long long Us);
// Records one chunk of n >= 1 bytes by the rotation rule.
RecordResult RecordChunk(const unsigned char* Chunk, size_t n,
                         RotationStyle Style);
// How many pieces the log files have closed in this run.
unsigned long PiecesClosed();
// Flushes and closes the active log stream, reporting a failure.
bool CloseLogOutputFile();
// Flushes the active log stream, reporting a failure.
bool FlushLogOutputFile();
// Flushes the active log stream and syncs it to the disk (when the modem
// falls quiet), reporting a failure.
bool SyncLogOutputFile();
// Prints the write-failure message (once per run) and marks data as lost.
void ReportLogWriteFailure(int ErrorNo);

// With -a: the active file an earlier run left, closed as a piece at this
// start, and its bytes in *Bytes; null when there was none.
const ClosedPiece* EarlierActiveClosed(uint64_t* Bytes);
