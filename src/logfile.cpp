// Log files: the whole life of the log (open, lock, empty, rotate, flush,
// close), the numbered names of closed pieces and the rotation rule.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "frames.h"
#include "shown.h"

namespace {

// The widest number a piece can carry: its name must fit as well as the
// first one's.
constexpr int kWidestPieceNumber = INT_MAX;
// No piece takes this number: a run whose next piece would need it has
// none left (the count after it would wrap).
constexpr int kNoNumberLeft = INT_MAX;

RunEvents* gLogEvents = nullptr;
// The active file an earlier run left, closed as a piece at this start:
// its name now and its bytes; empty when there was none.
ClosedPiece gEarlierActive = {};
uint64_t gEarlierActiveBytes = 0;

// With frame counting: the scanner of what is written, where the active
// file's last frame ends (0 for no flag in it), and the counts when the
// last piece closed.
FrameScanner* gLogFrames = nullptr;
size_t gActiveFramesEnd = 0;
FrameCounts gClosedFrames = {};

bool gLogIsStream = false;
bool gLogDataLost = false;
// The write-failure message has been printed: it is printed once a run.
bool gLogWriteFailed = false;
// The one-shot read's part of the shared rotation: it renamed the active
// file to the current number but could not reopen it, so that number is
// taken once the log is reopened.
bool gLogNumberTaken = false;

// Opens Path for writing as a stream, positioned at its start. Truncate
// empties it; without it the file is left exactly as it is, so that a start
// refused later harms no earlier capture.
FILE* OpenLogStream(const char* Path, bool Truncate) {
  const int Flags = O_WRONLY | O_CREAT | O_CLOEXEC | (Truncate ? O_TRUNC : 0);
  const int Fd = open(Path, Flags, 0666);
  if (Fd < 0) return nullptr;
  FILE* Stream = fdopen(Fd, "w");
  if (Stream == nullptr) (void)close(Fd);
  return Stream;
}

// Reopens the active file during a capture, locked again so that a second
// capture cannot claim it. Only a capture starting at this very moment could
// hold the lock, and it is refused at its own, so the result is not needed.
FILE* ReopenLogStream(bool Truncate) {
  FILE* Stream = OpenLogStream(gLogOutputFile, Truncate);
  if (Stream != nullptr) (void)flock(fileno(Stream), LOCK_EX | LOCK_NB);
  return Stream;
}

const char* LastComponent(const char* Path) {
  const char* LastSlash = strrchr(Path, '/');
  return LastSlash == nullptr ? Path : LastSlash + 1;
}

// True when the active file's name fits its directory but a numbered name
// would not: every rotation would then fail and the file grow without end.
bool NumberedNamesTooLong() {
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  const long NameMax = pathconf(Directory, _PC_NAME_MAX);
  // Unknown limit or missing directory: the open says what is wrong.
  if (NameMax <= 0) return false;
  if (strlen(LastComponent(gLogOutputFile)) > static_cast<size_t>(NameMax)) {
    return false;
  }
  char Widest[kNumberedNameSize];
  if (!FormNumberedName(Widest, kWidestPieceNumber)) return true;
  return strlen(LastComponent(Widest)) > static_cast<size_t>(NameMax);
}

// True when the log and the port name one file or one device: the modem's
// bytes would be written back into the modem and nothing saved.
bool LogIsThePort() {
  struct stat Log = {};
  struct stat Port = {};
  if (stat(gLogOutputFile, &Log) != 0 || stat(gDiagModemPort, &Port) != 0) {
    return false;
  }
  if (S_ISCHR(Log.st_mode) && S_ISCHR(Port.st_mode)) {
    return Log.st_rdev == Port.st_rdev;
  }
  return Log.st_dev == Port.st_dev && Log.st_ino == Port.st_ino;
}

// The one message for a log that cannot be created, emptied, closed as a
// piece or reopened.
void ReportLogOpenFailure() {
  printf("Failed to open log output file: %s \n", Shown(gLogOutputFile).Text);
  (void)fflush(stdout);
}

RecordResult ReopenAfterFailure() {
  ReportLogOpenFailure();
  gLogDataLost = true;
  return RecordResult::kReopenFailed;
}

// Brings back a log stream lost by an earlier failure, appending so that
// nothing already in the active file is overwritten.
RecordResult ReopenForAppend() {
  gLogOutputFileHandle = ReopenLogStream(false);
  if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
  if (gLogNumberTaken) {
    ++gLogFileNumber;
    gLogNumberTaken = false;
  }
  const size_t Existing = GetFileSize(gLogOutputFileHandle);
  gLogRecordLength = Existing == SIZE_MAX ? 0 : Existing;
  return RecordResult::kRecorded;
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

// The number of the piece whose file name (the last component only) is
// Name, or -1 when it is not one: "<name>_NN.<ext>" as this program forms
// it ("_07", "_100", not "_7" or "_007"), or with AnySuffix "<name>_NN"
// alone or followed by "." and anything (a hand-over may have renamed or
// compressed it: "_07.bin.gz").
long long PieceNumberOf(const char* Name, bool AnySuffix) {
  const char* Base = LastComponent(gLogOutputName);
  const size_t BaseLen = strlen(Base);
  if (strncmp(Name, Base, BaseLen) != 0 || Name[BaseLen] != '_') return -1;
  char* End = nullptr;
  const char* Digits = Name + BaseLen + 1;
  if (*Digits < '0' || *Digits > '9') return -1;
  errno = 0;
  // Wider than an int on every target, so that the number after the widest
  // one is still a number.
  const long long Number = strtoll(Digits, &End, 10);
  if (errno == ERANGE || Number < 0 || Number > INT_MAX) return -1;
  if (AnySuffix ? (*End != '.' && *End != '\0')
                : (*End != '.' || strcmp(End + 1, gLogOutoutExtName) != 0)) {
    return -1;
  }
  char Canonical[24];
  (void)snprintf(Canonical, sizeof(Canonical), "%02lld", Number);
  if (strncmp(Canonical, Digits, static_cast<size_t>(End - Digits)) != 0 ||
      strlen(Canonical) != static_cast<size_t>(End - Digits)) {
    return -1;
  }
  return Number;
}

// Calls Visit(Number, Name) for each piece of the folder's sequence in the
// log's directory, whatever suffix it has now; Visit returns true to stop.
// False when the directory cannot be listed.
template <typename Visitor>
bool ForEachPiece(Visitor Visit) {
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  DIR* Listing = opendir(Directory);
  if (Listing == nullptr) return false;
  while (const dirent* Entry = readdir(Listing)) {
    const long long Number = PieceNumberOf(Entry->d_name, true);
    if (Number >= 0 && Visit(Number, Entry->d_name)) break;
  }
  (void)closedir(Listing);
  return true;
}

// The number after the highest piece of the folder's sequence, whatever
// suffix a hand-over gave it, or 0: where a run that keeps earlier ones
// numbers on.
int NextFreeNumber() {
  int Next = 0;
  ForEachPiece([&](long long Number, const char* /*Name*/) {
    // The highest number there leaves none after it: no number left.
    if (Number + 1 > Next) {
      Next = Number >= kNoNumberLeft ? kNoNumberLeft
                                     : static_cast<int>(Number + 1);
    }
    return false;
  });
  return Next;
}

// Says once a run that the pieces' numbers are used up: the active file
// then grows past the split size, nothing lost.
bool gNumbersUsedUp = false;

void ReportNoNumberLeft() {
  char Last[kNumberedNameSize];
  if (!FormNumberedName(Last, kNoNumberLeft - 1)) Last[0] = '\0';
  printf("No piece number left for %s after %s \n", Shown(gLogOutputFile).Text,
         Shown(Last).Text);
  (void)fflush(stdout);
}

// Moves the bytes of Piece past Keep (a frame not finished) to the start
// of the new active file, then cuts them off the piece: they are in one of
// the two files at every moment.
bool CarryTail(const char* Piece, size_t Keep, size_t Length) {
  const int From = open(Piece, O_RDWR | O_CLOEXEC);
  if (From < 0) return false;
  unsigned char Buffer[8192];
  bool Moved = true;
  for (size_t At = Keep; Moved && At < Length;) {
    const size_t Want =
        Length - At < sizeof Buffer ? Length - At : sizeof Buffer;
    const ssize_t Got = pread(From, Buffer, Want, static_cast<off_t>(At));
    Moved = Got > 0 && fwrite(Buffer, 1, static_cast<size_t>(Got),
                              gLogOutputFileHandle) == static_cast<size_t>(Got);
    if (Moved) At += static_cast<size_t>(Got);
  }
  // The frame is on the disk in the new file before the piece lets go of
  // it.
  Moved = Moved && fflush(gLogOutputFileHandle) == 0 &&
          fsync(fileno(gLogOutputFileHandle)) == 0;
  if (Moved) {
    Moved = ftruncate(From, static_cast<off_t>(Keep)) == 0 && fsync(From) == 0;
  }
  (void)close(From);
  return Moved;
}

RecordResult Rotate(RotationStyle Style, size_t Keep) {
  if (gLogFileNumber >= kNoNumberLeft) {
    if (!gNumbersUsedUp) ReportNoNumberLeft();
    gNumbersUsedUp = true;
    gLogRecordLength = 0;
    gActiveFramesEnd = 0;
    return RecordResult::kRecorded;
  }
  // A closed piece is whole on the disk before it gets its name, and the
  // name is on the disk before the next piece starts: a power cut never
  // leaves a piece short or unnamed.
  if (!SyncActive()) {
    (void)CloseLogOutputFile();
    return RecordResult::kWriteFailed;
  }
  if (!CloseLogOutputFile()) return RecordResult::kWriteFailed;

  char NextLogOutpotFileName[kNumberedNameSize];
  int RenameErrno = 0;
  if (!FormNumberedName(NextLogOutpotFileName, gLogFileNumber)) {
    RenameErrno = ENAMETOOLONG;
  } else if (rename(gLogOutputFile, NextLogOutpotFileName) != 0) {
    RenameErrno = errno;
  }
  if (RenameErrno != 0) {
    // Keep the piece's bytes: append to it and try the same number again
    // after another split size of data.
    printf("Failed to rename %s to %s: %s \n", Shown(gLogOutputFile).Text,
           Shown(NextLogOutpotFileName).Text, strerror(RenameErrno));
    (void)fflush(stdout);
    gLogOutputFileHandle = ReopenLogStream(false);
    if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
    // Appended to what the failed piece holds.
    if (fseeko(gLogOutputFileHandle, 0, SEEK_END) != 0) {
      return ReopenAfterFailure();
    }
    gLogRecordLength = 0;
    gActiveFramesEnd = 0;
    return RecordResult::kRecorded;
  }

  // A frame cut at the split size goes whole into the new piece, which is
  // opened first so that the frame is never in neither file.
  const size_t Carried = gLogRecordLength - Keep;
  if (Carried > 0) {
    gLogOutputFileHandle = ReopenLogStream(true);
    if (gLogOutputFileHandle == nullptr) return ReopenAfterFailure();
    if (!CarryTail(NextLogOutpotFileName, Keep, gLogRecordLength)) {
      ReportLogWriteFailure(errno);
      return RecordResult::kWriteFailed;
    }
  }
  SyncLogDirectory();
  if (gLogEvents != nullptr) {
    ClosedPiece Closed = {};
    (void)CopyBounded(Closed.Name, NextLogOutpotFileName);
    Closed.Number = gLogFileNumber;
    if (gLogFrames != nullptr) {
      const FrameCounts& Now = gLogFrames->Counts();
      Closed.Framed = true;
      Closed.Frames.Good = Now.Good - gClosedFrames.Good;
      Closed.Frames.Bad = Now.Bad - gClosedFrames.Bad;
      gClosedFrames = Now;
    }
    gLogEvents->PieceClosed(Closed);
  }
  gActiveFramesEnd = 0;
  if (Style == RotationStyle::kCaptureLoop) {
    printf("%s -> %s\n", Shown(gLogOutputFile).Text,
           Shown(NextLogOutpotFileName).Text);
    (void)fflush(stdout);
    ++gLogFileNumber;
    gLogRecordLength = Carried;
  }
  if (Carried == 0) gLogOutputFileHandle = ReopenLogStream(true);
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
  if (gLogFrames != nullptr && Written > 0) {
    gLogFrames->Scan(Chunk, Written);
    const void* Flag = memrchr(Chunk, kFrameFlag, Written);
    if (Flag != nullptr) {
      gActiveFramesEnd =
          gLogRecordLength +
          static_cast<size_t>(static_cast<const unsigned char*>(Flag) - Chunk) +
          1;
    }
  }
  gLogRecordLength += Written;
  if (Written != n) {
    ReportLogWriteFailure(WriteErrno);
    return RecordResult::kWriteFailed;
  }
  return RecordResult::kRecorded;
}

// The rotation at frame ends: the piece closes right after the last flag
// that keeps it within the split size, and what follows begins the next
// one; only with no flag in that room does a chunk close the piece before
// it as without frames.
RecordResult RecordFrames(const unsigned char* Chunk, size_t n,
                          RotationStyle Style) {
  while (ChunkStartsNewPiece(n)) {
    const size_t Room = gLimitedLogFileSize > gLogRecordLength
                            ? gLimitedLogFileSize - gLogRecordLength
                            : 0;
    const void* Flag = memrchr(Chunk, kFrameFlag, Room < n ? Room : n);
    RecordResult Result = RecordResult::kRecorded;
    if (Flag != nullptr) {
      const auto Head =
          static_cast<size_t>(static_cast<const unsigned char*>(Flag) - Chunk) +
          1;
      Result = WriteToActive(Chunk, Head);
      if (Result == RecordResult::kRecorded) {
        Result = Rotate(Style, gLogRecordLength);
      }
      Chunk += Head;
      n -= Head;
      if (Result != RecordResult::kRecorded || n == 0) return Result;
      continue;
    }
    const size_t Tail = gLogRecordLength - gActiveFramesEnd;
    if (gActiveFramesEnd > 0 && Tail > 0 && Tail <= kLongestFrame) {
      Result = Rotate(Style, gActiveFramesEnd);
      if (Result != RecordResult::kRecorded) return Result;
      continue;
    }
    Result = Rotate(Style, gLogRecordLength);
    if (Result != RecordResult::kRecorded) return Result;
    break;
  }
  return WriteToActive(Chunk, n);
}

}  // namespace

void SeparateFileExtensions(const char* FullName, char* FrontName,
                            char* ExtensionName) {
  const size_t L = strlen(FullName);
  // Only the last path component has an extension: a "." in a directory
  // name must not cut the path.
  const char* LastSlash = strrchr(FullName, '/');
  const size_t Start =
      LastSlash == nullptr ? 0 : static_cast<size_t>(LastSlash - FullName) + 1;
  for (size_t p = 0; p < L; ++p) {
    if (FrontName != nullptr) FrontName[p] = FullName[p];
    if (p < Start || FullName[p] != '.') continue;
    if (FrontName != nullptr) FrontName[p] = '\0';
    size_t Copied = 0;
    while (Copied < 4 && FullName[p + 1 + Copied] != '\0') {
      ExtensionName[Copied] = FullName[p + 1 + Copied];
      ++Copied;
    }
    ExtensionName[Copied] = '\0';
    return;
  }
  if (FrontName != nullptr) FrontName[L] = '\0';
}

bool FormNumberedName(char (&Out)[kNumberedNameSize], int Number) {
  const int Len = snprintf(Out, sizeof(Out), "%s_%02d.%s", gLogOutputName,
                           Number, gLogOutoutExtName);
  return Len >= 0 && static_cast<size_t>(Len) < sizeof(Out);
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
  gActiveFramesEnd = 0;
  gClosedFrames = Scanner != nullptr ? Scanner->Counts() : FrameCounts{};
}

FrameCounts FrameTotals() {
  return gLogFrames != nullptr ? gLogFrames->Counts() : FrameCounts{};
}

FrameCounts ActiveFrames() {
  if (gLogFrames == nullptr) return {};
  const FrameCounts& Now = gLogFrames->Counts();
  return {Now.Good - gClosedFrames.Good, Now.Bad - gClosedFrames.Bad};
}

void SyncLogDirectory() {
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  const int Fd = open(Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  (void)fsync(Fd);
  (void)close(Fd);
}

int OldestPieceNumber() {
  long long Oldest = -1;
  ForEachPiece([&](long long Number, const char* /*Name*/) {
    if (Oldest < 0 || Number < Oldest) Oldest = Number;
    return false;
  });
  return static_cast<int>(Oldest);
}

bool FindPieceFile(int Number, bool AnySuffix, char (&Out)[kPieceFileSize]) {
  char Named[kNumberedNameSize];
  if (FormNumberedName(Named, Number) && access(Named, F_OK) == 0) {
    return CopyBounded(Out, Named);
  }
  if (!AnySuffix) return false;
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  bool Found = false;
  ForEachPiece([&](long long Each, const char* Name) {
    if (Each != Number) return false;
    const int Len = snprintf(Out, sizeof(Out), "%s/%s", Directory, Name);
    Found = Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
    return Found;
  });
  return Found;
}

bool IsPieceOfTheLog(const char* Path) {
  if (PieceNumberOf(LastComponent(Path), false) < 0) return false;
  char PathDir[kPathSize];
  char LogDir[kPathSize];
  DirectoryOf(Path, PathDir);
  DirectoryOf(gLogOutputFile, LogDir);
  struct stat A = {};
  struct stat B = {};
  return stat(PathDir, &A) == 0 && stat(LogDir, &B) == 0 &&
         A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

bool ChunkStartsNewPiece(size_t n) {
  // Reaching the split size exactly does not rotate. A device or a pipe
  // is never renamed: it is not ours to replace.
  return !gLogIsStream && gLogRecordLength + n > gLimitedLogFileSize;
}

bool LogIsStream() { return gLogIsStream; }

const ClosedPiece* EarlierActiveClosed(uint64_t* Bytes) {
  if (gEarlierActive.Name[0] == '\0') return nullptr;
  *Bytes = gEarlierActiveBytes;
  return &gEarlierActive;
}

bool LogDataLost() { return gLogDataLost; }

bool LogWriteFailed() { return gLogWriteFailed; }

RecordResult RecordChunk(const unsigned char* Chunk, size_t n,
                         RotationStyle Style) {
  if (gLogOutputFileHandle == nullptr) {
    const RecordResult Reopened = ReopenForAppend();
    if (Reopened != RecordResult::kRecorded) return Reopened;
  }
  if (gLogFrames != nullptr) return RecordFrames(Chunk, n, Style);
  if (ChunkStartsNewPiece(n)) {
    const RecordResult Rotated = Rotate(Style, gLogRecordLength);
    if (Rotated != RecordResult::kRecorded) return Rotated;
  }
  return WriteToActive(Chunk, n);
}

namespace {

// Numbers this run's pieces after the earlier runs' and closes an active
// file an earlier run left as the next piece, never emptying it.
LogClaim ContinueEarlierRuns() {
  gLogFileNumber = NextFreeNumber();
  // Not one piece could be closed: the run would grow without end.
  if (gLogFileNumber >= kNoNumberLeft) {
    ReportNoNumberLeft();
    return LogClaim::kFailed;
  }
  const size_t Left = GetFileSize(gLogOutputFileHandle);
  if (Left == 0 || Left == SIZE_MAX) return LogClaim::kClaimed;
  char Piece[kNumberedNameSize];
  if (!FormNumberedName(Piece, gLogFileNumber) || !SyncActive() ||
      rename(gLogOutputFile, Piece) != 0) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  SyncLogDirectory();
  printf("%s -> %s\n", Shown(gLogOutputFile).Text, Shown(Piece).Text);
  (void)fflush(stdout);
  (void)CopyBounded(gEarlierActive.Name, Piece);
  gEarlierActive.Number = gLogFileNumber;
  gEarlierActiveBytes = Left;
  ++gLogFileNumber;
  (void)CloseLogOutputFile();
  gLogOutputFileHandle = ReopenLogStream(true);
  if (gLogOutputFileHandle == nullptr) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
}

}  // namespace

bool CheckLogTarget() {
  SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
  if (LogIsThePort() || NumberedNamesTooLong()) {
    printf("Incorrect path setting: %s \n", Shown(gLogOutputFile).Text);
    return false;
  }
  return true;
}

bool OpenLogOutputFile() {
  gLogOutputFileHandle = OpenLogStream(gLogOutputFile, false);
  if (gLogOutputFileHandle == nullptr) {
    ReportLogOpenFailure();
    return false;
  }
  struct stat Target = {};
  gLogIsStream = fstat(fileno(gLogOutputFileHandle), &Target) == 0 &&
                 !S_ISREG(Target.st_mode);
  return true;
}

LogClaim ClaimLogOutputFile(bool AppendRuns) {
  // A device or a pipe is written as it is: nothing to lock or empty.
  if (gLogIsStream) return LogClaim::kClaimed;
  const int Fd = fileno(gLogOutputFileHandle);
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int LockErrno = errno;
    // A filesystem without locks still takes the capture.
    if (LockErrno == EWOULDBLOCK) {
      printf("Log file %s is in use by another capture \n",
             Shown(gLogOutputFile).Text);
      (void)fflush(stdout);
      return LogClaim::kInUse;
    }
  }
  if (AppendRuns) return ContinueEarlierRuns();
  if (ftruncate(Fd, 0) != 0) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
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
