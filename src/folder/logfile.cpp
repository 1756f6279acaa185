// Log files: the whole life of the log (open, lock, empty, rotate, flush,
// close), the numbered names of closed pieces and the rotation rule.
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
#include "folder/folder.h"
#include "folder/framecut.h"
#include "frames.h"
#include "runevents.h"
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

bool gLogIsStream = false;
bool gLogDataLost = false;
// The write-failure message has been printed: it is printed once a run.
bool gLogWriteFailed = false;
// The one-shot read's part of the shared rotation: it renamed the active
// file to the current number but could not reopen it, so that number is
// taken once the log is reopened.
bool gLogNumberTaken = false;

// A name that the log's lock never covers for long: a start that finds the
// locked file no longer under the log's name looks again this many times.
constexpr int kLockAttempts = 16;

// The stream of the descriptor Fd, positioned where Fd is; null (Fd
// closed) when none can be had.
FILE* AttachStream(int Fd) {
  if (Fd < 0) return nullptr;
  FILE* Stream = fdopen(Fd, "w");
  if (Stream == nullptr) (void)close(Fd);
  return Stream;
}

const char* LastComponent(const char* Path) { return NameInFolder(Path); }

// The name an earlier version made the next active file under: what a
// rotation killed half way left there is removed at the next start.
bool FormTempName(char (&Out)[kNumberedNameSize]) {
  const int Len = snprintf(Out, sizeof(Out), "%s.new", gLogOutputFile);
  return Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
}

// Reopens the active file during a capture after a failure lost it, for
// appending, locked again; null when it cannot be had, or when another
// capture took the log meanwhile (it keeps it).
FILE* ReopenActive() {
  LogFolder& Folder = TheLogFolder();
  const char* Name = LastComponent(gLogOutputFile);
  int Fd = -1;
  if (gLogIsStream) {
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
      TheLogFolder().CreateUnguessable(LastComponent(gLogOutputFile), Temp);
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
  const char* Active = LastComponent(gLogOutputFile);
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

// Gives the active file the name Piece and puts a new, empty, locked file
// in its place. The log's name leads at every moment to a locked file of
// this capture: the piece gets its second name first, from the file held
// open (whatever the log's name leads to by then), and the new file
// replaces the old under the log's name in one rename. Returns 0 with the
// new file as the log stream (null when it could not be made after the
// rename); otherwise the error number, with the old stream still open.
int ClosePieceAs(const char* Piece) {
  LogFolder& Folder = TheLogFolder();
  const char* Active = LastComponent(gLogOutputFile);
  const char* PieceName = LastComponent(Piece);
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
// Only regular files of the program's user are pieces: a name someone else
// put there is neither counted, handed over nor removed.
template <typename Visitor>
bool ForEachPiece(Visitor Visit) {
  LogFolder& Folder = TheLogFolder();
  // A description of its own: the listing's place is not shared.
  const int ListFd =
      openat(Folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ListFd < 0) return false;
  DIR* Listing = fdopendir(ListFd);
  if (Listing == nullptr) {
    (void)close(ListFd);
    return false;
  }
  while (const dirent* Entry = readdir(Listing)) {
    const long long Number = PieceNumberOf(Entry->d_name, true);
    if (Number >= 0 && Folder.HoldsOwn(Entry->d_name) &&
        Visit(Number, Entry->d_name)) {
      break;
    }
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

// The lowest number a start with -a gives its first piece.
int gNumberPiecesFrom = 0;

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

// Moves the last Carry bytes of Piece to the new active file, open and
// empty. *Carried is what moved: nothing when the move failed before the
// piece let go of its tail, which it then keeps (ending inside a frame,
// but nothing lost), the new file started empty again. False when the
// capture must end.
bool CarryIntoActive(const char* Piece, uint64_t Carry, uint64_t* Carried) {
  *Carried = 0;
  int CarryErrno = 0;
  CarryResult Result = CarryResult::kKept;
  const int From = TheLogFolder().OpenOwn(LastComponent(Piece), O_RDWR);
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
  FrameCutStart(Scanner);
}

FrameCounts FrameTotals() {
  return gLogFrames != nullptr ? gLogFrames->Counts() : FrameCounts{};
}

FrameCounts ActiveFrames() { return FrameCutActiveCounts(); }

uint64_t ActiveBytesThatMayMove() {
  // A device or a pipe is never cut.
  return gLogIsStream ? 0 : FrameCutMovable();
}

void SyncLogDirectory() { TheLogFolder().Sync(); }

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
  if (FormNumberedName(Named, Number) &&
      TheLogFolder().HoldsOwn(LastComponent(Named))) {
    return CopyBounded(Out, Named);
  }
  if (!AnySuffix) return false;
  char Directory[kPathSize];
  DirectoryOf(gLogOutputFile, Directory);
  // Named as the log is: without a folder when the log has none, as the
  // piece records and the rotation lines name it.
  const bool Bare = strchr(gLogOutputFile, '/') == nullptr;
  bool Found = false;
  ForEachPiece([&](long long Each, const char* Name) {
    if (Each != Number) return false;
    const int Len = Bare ? snprintf(Out, sizeof(Out), "%s", Name)
                         : snprintf(Out, sizeof(Out), "%s/%s", Directory, Name);
    Found = Len > 0 && static_cast<size_t>(Len) < sizeof(Out);
    return Found;
  });
  return Found;
}

PieceFile PieceFileState(const char* Path) {
  // Judged from this look alone: an errno left by an earlier call must not
  // pass a link or another user's file as missing.
  struct stat Node = {};
  if (fstatat(TheLogFolder().Fd(), LastComponent(Path), &Node,
              AT_SYMLINK_NOFOLLOW) != 0) {
    const int StatErrno = errno;
    return StatErrno == ENOENT ? PieceFile::kMissing : PieceFile::kForeign;
  }
  return OwnRegularFile(Node) ? PieceFile::kOwn : PieceFile::kForeign;
}

bool RemovePieceFile(const char* Path) {
  return TheLogFolder().Remove(LastComponent(Path));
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

void NumberPiecesFrom(int Number) { gNumberPiecesFrom = Number; }

int PastHighestPiece() { return NextFreeNumber(); }

bool ActiveEndsAtFrame() { return FrameCutAtFrameEnd(); }

RecordResult CutActivePiece(const char* Reason) {
  // Nothing to close: a quiet port gets no empty pieces. A file lost to an
  // earlier failure is reopened by the next chunk.
  if (gLogIsStream || gLogRecordLength == 0 ||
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

const ClosedPiece* EarlierActiveClosed(uint64_t* Bytes) {
  if (gEarlierActive.Name[0] == '\0') return nullptr;
  *Bytes = gEarlierActiveBytes;
  return &gEarlierActive;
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

namespace {

// Numbers this run's pieces after the earlier runs' and closes an active
// file an earlier run left as the next piece, never emptying it.
LogClaim ContinueEarlierRuns() {
  // Numbering never goes back, whatever a hand-over moved away.
  gLogFileNumber = std::max(NextFreeNumber(), gNumberPiecesFrom);
  // Not one piece could be closed: the run would grow without end.
  if (gLogFileNumber >= kNoNumberLeft) {
    ReportNoNumberLeft();
    return LogClaim::kFailed;
  }
  const size_t Left = GetFileSize(gLogOutputFileHandle);
  if (Left == 0 || Left == SIZE_MAX) return LogClaim::kClaimed;
  char Piece[kNumberedNameSize];
  if (!FormNumberedName(Piece, gLogFileNumber) || !SyncActive() ||
      ClosePieceAs(Piece) != 0) {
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

namespace {

// Removes the next active files that rotations killed half way left under
// their temporary names (the program's user's regular files only): the
// log is ours, so no other capture is making one.
void RemoveLeftTemps() {
  LogFolder& Folder = TheLogFolder();
  char Old[kNumberedNameSize];
  if (FormTempName(Old)) (void)Folder.Remove(LastComponent(Old));
  const int ListFd =
      openat(Folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ListFd < 0) return;
  DIR* Listing = fdopendir(ListFd);
  if (Listing == nullptr) {
    (void)close(ListFd);
    return;
  }
  const char* Base = LastComponent(gLogOutputFile);
  while (const dirent* Entry = readdir(Listing)) {
    if (LogFolder::IsUnguessableName(Base, Entry->d_name)) {
      (void)Folder.Remove(Entry->d_name);
    }
  }
  (void)closedir(Listing);
}

void ReportInUse() {
  printf("Log file %s is in use by another capture \n",
         Shown(gLogOutputFile).Text);
  (void)fflush(stdout);
}

// One attempt of OpenLogOutputFile: kFailed with *Again set asks for
// another.
LogClaim OpenAndLock(bool* Again) {
  LogFolder& Folder = TheLogFolder();
  const char* Name = LastComponent(gLogOutputFile);
  int Fd = -1;
  int Error = 0;
  const NamedOpen Opened = OpenNamedIn(Folder.Fd(), Name, gLogOutputFile,
                                       O_WRONLY, true, &Fd, &Error);
  if (Opened == NamedOpen::kRefused) return LogClaim::kFailed;
  if (Opened != NamedOpen::kOpened) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  struct stat Locked = {};
  if (fstat(Fd, &Locked) != 0) {
    (void)close(Fd);
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  // A device or a pipe is written as it is: nothing to lock or empty.
  gLogIsStream = !S_ISREG(Locked.st_mode);
  if (!gLogIsStream && flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int LockErrno = errno;
    // A filesystem without locks still takes the capture.
    if (LockErrno == EWOULDBLOCK) {
      (void)close(Fd);
      ReportInUse();
      return LogClaim::kInUse;
    }
  }
  // The lock proves something only on the file the name still leads to: a
  // capture that rotated in between holds the one there now.
  struct stat Named = {};
  if (!gLogIsStream &&
      (fstatat(Folder.Fd(), Name, &Named, 0) != 0 ||
       Named.st_dev != Locked.st_dev || Named.st_ino != Locked.st_ino)) {
    (void)close(Fd);
    *Again = true;
    return LogClaim::kFailed;
  }
  // A file with a second name (a piece whose rotation a power cut stopped
  // half way) is not emptied or renamed: its name is let go and a new file
  // made.
  struct stat Entry = {};
  if (!gLogIsStream && Locked.st_nlink > 1 &&
      fstatat(Folder.Fd(), Name, &Entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(Entry.st_mode)) {
    (void)unlinkat(Folder.Fd(), Name, 0);
    (void)close(Fd);
    *Again = true;
    return LogClaim::kFailed;
  }
  gLogOutputFileHandle = AttachStream(Fd);
  if (gLogOutputFileHandle == nullptr) {
    ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  return LogClaim::kClaimed;
}

}  // namespace

LogClaim OpenLogOutputFile() {
  const NamedOpen Folder = TheLogFolder().Open(gLogOutputFile);
  if (Folder != NamedOpen::kOpened) {
    if (Folder == NamedOpen::kFailed) ReportLogOpenFailure();
    return LogClaim::kFailed;
  }
  for (int Attempt = 0; Attempt < kLockAttempts; ++Attempt) {
    bool Again = false;
    const LogClaim Claim = OpenAndLock(&Again);
    if (!Again) {
      // What a rotation killed half way left under a temporary name.
      if (Claim == LogClaim::kClaimed && !gLogIsStream) RemoveLeftTemps();
      return Claim;
    }
  }
  // Another capture renames the log faster than it can be looked at.
  ReportInUse();
  return LogClaim::kInUse;
}

LogClaim ClaimLogOutputFile(bool AppendRuns) {
  // A device or a pipe is written as it is: nothing to lock or empty.
  if (gLogIsStream) return LogClaim::kClaimed;
  const int Fd = fileno(gLogOutputFileHandle);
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
