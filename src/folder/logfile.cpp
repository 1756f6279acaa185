// The active file during a capture: written, rotated into numbered pieces
// (at frame ends with frame counting), flushed, synced and closed, and
// brought back after a failure.

#include "folder/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "folder/activefile.h"
#include "folder/folder.h"
#include "folder/framecut.h"
#include "frames.h"
#include "runevents.h"
#include "shown.h"

namespace {

// Where the pieces closed are told; none until set.
RunEvents* gLogEvents = nullptr;
// With frame counting: the scanner of what is written.
FrameScanner* gLogFrames = nullptr;

// Pieces closed by rotations: a cut that closed none is not tried again
// within the same chunk.
unsigned long gPiecesClosed = 0;
// When the chunk being recorded was read; 0 when not known.
long long gChunkReadUs = 0;
// Why the next rotation closes the active file: the split size unless a
// cut on the clock or on a signal asks.
const char* gCutReason = "size";
// A failure of the log files lost data.
bool gLogDataLost = false;
// The write-failure message has been printed: it is printed once a run.
bool gLogWriteFailed = false;
// The one-shot read's part of the shared rotation: it renamed the active
// file to the current number but could not reopen it, so that number is
// taken once the log is reopened.
bool gLogNumberTaken = false;

// Reopens the active file during a capture after a failure lost it, for
// appending, locked again; null when it cannot be had, or when another
// capture took the log meanwhile (it keeps it).
FILE* ReopenActive() {
  LogFolder& Folder = TheLogFolder();
  const char* Name = NameInFolder(gLogOutputFile);
  int Fd = -1;
  if (LogIsStream()) {
    int Error = 0;
    if (OpenNamedIn(Folder.Fd(), Name, gLogOutputFile, O_WRONLY, false, &Fd,
                    &Error) != NamedOpen::kOpened) {
      return nullptr;
    }
    return AttachStream(Fd);
  }
  Fd = Folder.OpenOwn(Name, O_WRONLY);
  if (Fd < 0 && errno == ENOENT) Fd = Folder.CreateNew(Name);
  if (Fd >= 0 && flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int LockErrno = errno;
    if (LockErrno == EWOULDBLOCK) {
      (void)close(Fd);
      return nullptr;
    }
  }
  return AttachStream(Fd);
}

// How many new active files a rotation makes when what it renamed to the
// log's name was not its own.
constexpr int kActiveAttempts = 3;

// The next active file, made under a temporary name nobody can guess or
// hold beforehand (left in Temp), and locked: -1 with errno when it cannot
// be.
int MakeNextActive(char (&Temp)[kPathSize]) {
  const int Fd =
      TheLogFolder().CreateUnguessable(NameInFolder(gLogOutputFile), Temp);
  // Fresh and under a name no capture opens: nobody else holds its lock.
  if (Fd >= 0) (void)flock(Fd, LOCK_EX | LOCK_NB);
  return Fd;
}

// The new active file New, just renamed to the log's name: where another
// user can rename in the folder, something of theirs may have been put
// under its temporary name first, and the rename then gave the log's name
// to that. New, still empty, would take the capture's bytes with no name
// left to find them by: another is made in its place, as a start does.
// The file that the log's name leads to, or -1.
int ActiveUnderItsName(int New) {
  const char* Active = NameInFolder(gLogOutputFile);
  if (TheLogFolder().Leads(Active, New)) return New;
  (void)close(New);
  printf("Refused %s: not a regular file of this program's user \n",
         Shown(gLogOutputFile).Text);
  (void)fflush(stdout);
  for (int Attempt = 0; Attempt < kActiveAttempts; ++Attempt) {
    char Temp[kPathSize];
    const int Fd = MakeNextActive(Temp);
    if (Fd < 0) return -1;
    if (TheLogFolder().Rename(Temp, Active) &&
        TheLogFolder().Leads(Active, Fd)) {
      return Fd;
    }
    (void)close(Fd);
  }
  return -1;
}

RecordResult ReopenAfterFailure() {
  ReportLogOpenFailure();
  gLogDataLost = true;
  return RecordResult::kReopenFailed;
}

// Brings back a log stream lost by an earlier failure, appending so that
// nothing already in the active file is overwritten.
RecordResult ReopenForAppend() {
  gLogOutputFileHandle = ReopenActive();
  if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
  if (gLogNumberTaken) {
    ++gLogFileNumber;
    gLogNumberTaken = false;
  }
  const size_t Existing = GetFileSize(gLogOutputFileHandle);
  gLogRecordLength = Existing == SIZE_MAX ? 0 : Existing;
  FrameCutReopened(gLogRecordLength);
  return RecordResult::kRecorded;
}

// Says once a run that the pieces' numbers are used up: the active file
// then grows past the split size, nothing lost.
bool gNumbersUsedUp = false;

// Moves the last Carry bytes of Piece to the new active file, open and
// empty. *Carried is what moved: nothing when the move failed before the
// piece let go of its tail, which it then keeps (ending inside a frame,
// but nothing lost), the new file started empty again. False when the
// capture must end.
bool CarryIntoActive(const char* Piece, uint64_t Carry, uint64_t* Carried) {
  *Carried = 0;
  int CarryErrno = 0;
  CarryResult Result = CarryResult::kKept;
  const int From = TheLogFolder().OpenOwn(NameInFolder(Piece), O_RDWR);
  if (From < 0) {
    CarryErrno = errno;
  } else {
    Result = CarryTail(From, Carry, gLogOutputFileHandle, &CarryErrno);
    (void)close(From);
  }
  if (Result == CarryResult::kMoved) {
    *Carried = Carry;
    return true;
  }
  if (Result == CarryResult::kFailed) {
    ReportLogWriteFailure(CarryErrno);
    return false;
  }
  // Whatever the stream still buffers goes before the file is emptied.
  FILE* New = gLogOutputFileHandle;
  if (fflush(New) != 0 || ftruncate(fileno(New), 0) != 0 ||
      fseeko(New, 0, SEEK_SET) != 0) {
    const int EmptyErrno = errno;
    ReportLogWriteFailure(EmptyErrno);
    return false;
  }
  return true;
}

// Closes the active file as a piece, its last Carry bytes (a frame not
// finished) moving to the next one.
RecordResult Rotate(RotationStyle Style, uint64_t Carry) {
  if (gLogFileNumber >= kNoNumberLeft) {
    if (!gNumbersUsedUp) ReportNoNumberLeft();
    gNumbersUsedUp = true;
    gLogRecordLength = 0;
    return RecordResult::kRecorded;
  }
  // A closed piece is whole on the disk before it gets its name, and the
  // name is on the disk before the next piece starts: a power cut never
  // leaves a piece short or unnamed.
  if (!SyncActive()) {
    (void)CloseLogOutputFile();
    return RecordResult::kWriteFailed;
  }

  char NextLogOutpotFileName[kNumberedNameSize];
  int RenameErrno = 0;
  if (!FormNumberedName(NextLogOutpotFileName, gLogFileNumber)) {
    RenameErrno = ENAMETOOLONG;
  } else {
    RenameErrno = ClosePieceAs(NextLogOutpotFileName);
  }
  if (RenameErrno != 0) {
    // Keep the piece's bytes: append to it and try the same number again
    // after another split size of data.
    printf("Failed to rename %s to %s: %s \n", Shown(gLogOutputFile).Text,
           Shown(NextLogOutpotFileName).Text, strerror(RenameErrno));
    (void)fflush(stdout);
    if (gLogOutputFileHandle == nullptr) gLogOutputFileHandle = ReopenActive();
    if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
    // Appended to what the failed piece holds.
    if (fseeko(gLogOutputFileHandle, 0, SEEK_END) != 0) {
      return ReopenAfterFailure();
    }
    // The file keeps its bytes, and so its frames and its tail.
    gLogRecordLength = 0;
    return RecordResult::kRecorded;
  }

  ++gPiecesClosed;
  // A frame cut at the split size goes whole into the new piece, which is
  // opened first so that the frame is never in neither file. The piece has
  // its name: it is told and counted whatever fails next.
  uint64_t MovedBytes = 0;
  bool CarryFailed = false;
  if (Carry > 0) {
    CarryFailed = gLogOutputFileHandle != nullptr &&
                  !CarryIntoActive(NextLogOutpotFileName, Carry, &MovedBytes);
  }
  // At most the longest frame.
  const auto Carried = static_cast<size_t>(MovedBytes);
  const FrameCounts PieceFrames = FrameCutClosed(Carried);
  SyncLogDirectory();
  if (gLogEvents != nullptr) {
    ClosedPiece Closed = {};
    (void)CopyBounded(Closed.Name, NextLogOutpotFileName);
    Closed.Number = gLogFileNumber;
    Closed.Reason = gCutReason;
    Closed.Framed = gLogFrames != nullptr;
    Closed.Frames = PieceFrames;
    // The next piece begins with the moved bytes, or else with the rest of
    // the chunk being recorded.
    Closed.NextFirstUs = Carried > 0 ? FrameCutTailReadUs() : gChunkReadUs;
    gLogEvents->PieceClosed(Closed);
  }
  if (Style == RotationStyle::kCaptureLoop) {
    printf("%s -> %s\n", Shown(gLogOutputFile).Text,
           Shown(NextLogOutpotFileName).Text);
    (void)fflush(stdout);
    ++gLogFileNumber;
    gLogRecordLength = Carried;
  }
  if (CarryFailed) {
    if (Style == RotationStyle::kOneShotRead) ++gLogFileNumber;
    return RecordResult::kWriteFailed;
  }
  if (gLogOutputFileHandle == nullptr) {
    if (Style == RotationStyle::kOneShotRead) gLogNumberTaken = true;
    return ReopenAfterFailure();
  }
  if (Style == RotationStyle::kOneShotRead) {
    // Announced only once the new file is open, and without a flush.
    printf("%s -> %s\n", Shown(gLogOutputFile).Text,
           Shown(NextLogOutpotFileName).Text);
    ++gLogFileNumber;
    gLogRecordLength = Carried;
  }
  return RecordResult::kRecorded;
}

// Writes n bytes of Chunk to the active file; with frame counting, they
// are counted and the last frame's end is noted.
RecordResult WriteToActive(const unsigned char* Chunk, size_t n) {
  const size_t Written = fwrite(Chunk, 1, n, gLogOutputFileHandle);
  const int WriteErrno = errno;
  FrameCutWritten(Chunk, Written, gChunkReadUs);
  gLogRecordLength += Written;
  if (Written != n) {
    ReportLogWriteFailure(WriteErrno);
    return RecordResult::kWriteFailed;
  }
  return RecordResult::kRecorded;
}

// The rotation at frame ends, as the frame cut plans it for each part of
// the chunk.
RecordResult RecordFrames(const unsigned char* Chunk, size_t n,
                          RotationStyle Style) {
  while (n > 0 && ChunkStartsNewPiece(n)) {
    const size_t Room = gLimitedLogFileSize > gLogRecordLength
                            ? gLimitedLogFileSize - gLogRecordLength
                            : 0;
    const FrameCut Plan = PlanFrameCut(Chunk, n, Room);
    if (Plan.Head > 0) {
      const RecordResult Written = WriteToActive(Chunk, Plan.Head);
      if (Written != RecordResult::kRecorded) return Written;
      Chunk += Plan.Head;
      n -= Plan.Head;
    }
    if (!Plan.Cut) break;
    const unsigned long Before = gPiecesClosed;
    const RecordResult Result = Rotate(Style, Plan.Carry);
    if (Result != RecordResult::kRecorded) return Result;
    // A failed rename, or no number left: the rest waits for the next try.
    if (gPiecesClosed == Before) break;
  }
  return n > 0 ? WriteToActive(Chunk, n) : RecordResult::kRecorded;
}

}  // namespace

// The stream of the descriptor Fd, positioned where Fd is; null (Fd
// closed) when none can be had.
FILE* AttachStream(int Fd) {
  if (Fd < 0) return nullptr;
  FILE* Stream = fdopen(Fd, "w");
  if (Stream == nullptr) (void)close(Fd);
  return Stream;
}

// Gives the active file the name Piece and puts a new, empty, locked file
// in its place. The log's name leads at every moment to a locked file of
// this capture: the piece gets its second name first, from the file held
// open (whatever the log's name leads to by then), and the new file
// replaces the old under the log's name in one rename. Returns 0 with the
// new file as the log stream (null when it could not be made after the
// rename); otherwise the error number, with the old stream still open.
int ClosePieceAs(const char* Piece) {
  LogFolder& Folder = TheLogFolder();
  const char* Active = NameInFolder(gLogOutputFile);
  const char* PieceName = NameInFolder(Piece);
  const int Held = fileno(gLogOutputFileHandle);
  char Temp[kPathSize];
  const int New = MakeNextActive(Temp);
  int LinkErrno = ENOSPC;
  if (New >= 0) {
    LinkErrno = Folder.LinkHeld(Held, Active, PieceName) ? 0 : errno;
    // An earlier piece under that name is replaced, as a rename would.
    if (LinkErrno == EEXIST) {
      LinkErrno = unlinkat(Folder.Fd(), PieceName, 0) == 0 &&
                          Folder.LinkHeld(Held, Active, PieceName)
                      ? 0
                      : errno;
    }
  }
  if (LinkErrno == 0) {
    if (Folder.Rename(Temp, Active)) {
      FILE* Old = gLogOutputFileHandle;
      gLogOutputFileHandle = AttachStream(ActiveUnderItsName(New));
      // Synced before the rotation: its close has nothing left to lose.
      (void)fclose(Old);
      return 0;
    }
    LinkErrno = errno;
    // The piece's second name goes: the active file stays what it was.
    (void)unlinkat(Folder.Fd(), PieceName, 0);
  }
  if (New >= 0) {
    (void)unlinkat(Folder.Fd(), Temp, 0);
    (void)close(New);
  }
  // A filesystem without second names (or without room for a new file):
  // renamed as it is, the log's name free for a moment.
  if (New < 0 || LinkErrno == EPERM || LinkErrno == EOPNOTSUPP ||
      LinkErrno == EMLINK) {
    if (!Folder.Rename(Active, PieceName)) return errno;
    (void)CloseLogOutputFile();
    gLogOutputFileHandle = AttachStream(Folder.CreateNew(Active));
    if (gLogOutputFileHandle == nullptr) return 0;
    (void)flock(fileno(gLogOutputFileHandle), LOCK_EX | LOCK_NB);
    return 0;
  }
  return LinkErrno;
}

// The one message for a log that cannot be created, emptied, closed as a
// piece or reopened.
void ReportLogOpenFailure() {
  printf("Failed to open log output file: %s \n", Shown(gLogOutputFile).Text);
  (void)fflush(stdout);
}

// Flushes the active stream and syncs it to the disk, reporting a failure.
bool SyncActive() {
  if (!FlushLogOutputFile()) return false;
  if (fsync(fileno(gLogOutputFileHandle)) == 0) return true;
  const int SyncErrno = errno;
  // Nothing to sync on a device or a pipe.
  if (SyncErrno == EINVAL || SyncErrno == EROFS) return true;
  ReportLogWriteFailure(SyncErrno);
  return false;
}

void ReportNoNumberLeft() {
  char Last[kNumberedNameSize];
  if (!FormNumberedName(Last, kNoNumberLeft - 1)) Last[0] = '\0';
  printf("No piece number left for %s after %s \n", Shown(gLogOutputFile).Text,
         Shown(Last).Text);
  (void)fflush(stdout);
}

size_t GetFileSize(FILE* FileHandle) {
  if (fseeko(FileHandle, 0, SEEK_END) != 0) return SIZE_MAX;
  const off_t Position = ftello(FileHandle);
  if (Position < 0) return SIZE_MAX;
  return static_cast<size_t>(Position);
}

void ReportLogWriteFailure(int ErrorNo) {
  // The data still buffered fails again at the final flush: one message.
  if (!gLogWriteFailed) {
    printf("Failed to write log output file: %s: %s \n",
           Shown(gLogOutputFile).Text, strerror(ErrorNo));
  }
  gLogWriteFailed = true;
  gLogDataLost = true;
}

void LogReportsTo(RunEvents* Events) { gLogEvents = Events; }

void LogCountsFrames(FrameScanner* Scanner) {
  gLogFrames = Scanner;
  FrameCutStart(Scanner);
}

FrameCounts FrameTotals() {
  return gLogFrames != nullptr ? gLogFrames->Counts() : FrameCounts{};
}

FrameCounts ActiveFrames() { return FrameCutActiveCounts(); }

uint64_t ActiveBytesThatMayMove() {
  // A device or a pipe is never cut.
  return LogIsStream() ? 0 : FrameCutMovable();
}

void SyncLogDirectory() { TheLogFolder().Sync(); }

bool ChunkStartsNewPiece(size_t n) {
  // Reaching the split size exactly does not rotate. A device or a pipe
  // is never renamed: it is not ours to replace.
  return !LogIsStream() && gLogRecordLength + n > gLimitedLogFileSize;
}

bool ActiveEndsAtFrame() { return FrameCutAtFrameEnd(); }

RecordResult CutActivePiece(const char* Reason) {
  // Nothing to close: a quiet port gets no empty pieces. A file lost to an
  // earlier failure is reopened by the next chunk.
  if (LogIsStream() || gLogRecordLength == 0 ||
      gLogOutputFileHandle == nullptr) {
    return RecordResult::kRecorded;
  }
  // With frames, the cut is at the last frame end: a file that is one
  // frame not finished yet is not cut; a tail longer than any frame is no
  // frame, and the file closes whole.
  if (FrameCutActive() && !FrameCutAtFrameEnd() && FrameCutMovable() == 0 &&
      FrameCutTail() <= kLongestFrame) {
    return RecordResult::kRecorded;
  }
  gCutReason = Reason;
  const RecordResult Result =
      Rotate(RotationStyle::kCaptureLoop, FrameCutMovable());
  gCutReason = "size";
  return Result;
}

bool LogDataLost() { return gLogDataLost; }

bool LogWriteFailed() { return gLogWriteFailed; }

void ChunkReadAt(long long Us) { gChunkReadUs = Us; }

unsigned long PiecesClosed() { return gPiecesClosed; }

RecordResult RecordChunk(const unsigned char* Chunk, size_t n,
                         RotationStyle Style) {
  if (gLogOutputFileHandle == nullptr) {
    const RecordResult Reopened = ReopenForAppend();
    if (Reopened != RecordResult::kRecorded) return Reopened;
  }
  if (gLogFrames != nullptr) return RecordFrames(Chunk, n, Style);
  // An empty active file takes the chunk whatever its size: a piece is
  // never empty, at the start as after a cut on the clock or on a signal.
  if (gLogRecordLength > 0 && ChunkStartsNewPiece(n)) {
    const RecordResult Rotated = Rotate(Style, 0);
    if (Rotated != RecordResult::kRecorded) return Rotated;
  }
  return WriteToActive(Chunk, n);
}

bool SyncLogOutputFile() {
  if (gLogOutputFileHandle == nullptr) return true;
  return SyncActive();
}

bool FlushLogOutputFile() {
  if (gLogOutputFileHandle == nullptr || fflush(gLogOutputFileHandle) == 0) {
    return true;
  }
  const int FlushErrno = errno;
  ReportLogWriteFailure(FlushErrno);
  return false;
}

bool CloseLogOutputFile() {
  if (gLogOutputFileHandle == nullptr) return true;
  const bool Flushed = fflush(gLogOutputFileHandle) == 0;
  const int FlushErrno = errno;
  const bool Closed = fclose(gLogOutputFileHandle) == 0;
  const int CloseErrno = errno;
  gLogOutputFileHandle = nullptr;
  if (Flushed && Closed) return true;
  ReportLogWriteFailure(Flushed ? CloseErrno : FlushErrno);
  return false;
}
