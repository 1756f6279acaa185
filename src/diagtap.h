// Process-wide state of diagtap and the functions its modules share.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frames.h"

// The banner's name and version; the version is the project's, from CMake.
constexpr const char* kProgramName = "Vemtra-logger";
constexpr const char* kProgramVersion = DIAGTAP_VERSION;

// Sizes and exit statuses.
constexpr size_t kPathSize = 260;
constexpr size_t kReadBufSize = 32768;
// Large enough for a 259-character name part, "_", any int, "." and a
// 4-character extension.
constexpr size_t kNumberedNameSize = 288;
constexpr int kExitOk = 0;
constexpr int kExitNoMemory = -1;
constexpr int kExitLogFile = -2;
constexpr int kExitPort = -3;
constexpr int kExitBadParameter = -4;

// What happens during a capture, told to those that report it (below).
class RunEvents;

// Copies Src whole into Dest; refuses, leaving Dest as it was, what does not
// fit with its terminator.
template <size_t N>
bool CopyBounded(char (&Dest)[N], const char* Src) {
  const size_t Len = strlen(Src);
  if (Len >= N) return false;
  memcpy(Dest, Src, Len + 1);
  return true;
}

// The directory part of Path in Dir: "." for a bare name, "/" for a name in
// /; trailing slashes do not count. A Path too long for Dir gives ".".
template <size_t N>
void DirectoryOf(const char* Path, char (&Dir)[N]) {
  if (!CopyBounded(Dir, Path)) Dir[0] = '\0';
  size_t Len = strlen(Dir);
  while (Len > 1 && Dir[Len - 1] == '/') Dir[--Len] = '\0';
  char* Slash = strrchr(Dir, '/');
  if (Slash == nullptr) {
    (void)CopyBounded(Dir, ".");
  } else if (Slash == Dir) {
    Dir[1] = '\0';
  } else {
    *Slash = '\0';
  }
}

// Process-wide variables are only those whose names the program's design
// fixes (the settings, the log's state, the counters and the write retries
// below) and the one-byte flags that signal handlers write; every other
// piece of state belongs to the module or the object that owns it.

// ---- Command line (options.cpp) ----
inline char gDiagModemPort[kPathSize] = "";
inline char gLogOutputFile[kPathSize] = "";
inline speed_t gLogBaudRate = B921600;
inline size_t gLimitedLogFileSize = 536870911;
// Counted in 64 bits on every target: a limit past 4 GiB, or none
// (UINT64_MAX), must not wrap on the 32-bit ones.
inline uint64_t gLimitedReceviedLogSize = 2147483647;

// The options whose names the program chose, as the command line set them;
// the other settings are the process-wide variables above.
struct Settings {
  // -mn: most numbered pieces of this run kept; 0 keeps all.
  int MaxPieces = 0;
  // -free: bytes kept free on the log's filesystem; 0 for no floor.
  uint64_t FreeFloorBytes = 0;
  // -a: keep earlier runs, numbering on after the highest piece there.
  bool AppendRuns = false;
  // -z: the program each closed piece is handed to; empty for none.
  char HandOverProgram[kPathSize] = "";
  // -s: the file of requests sent to the modem before the capture.
  char RequestFile[kPathSize] = "";
  // -w: a port that does not exist at start is waited for.
  bool WaitForDiagPort = false;
  // -j: the journal's file; empty for none.
  char JournalFile[kPathSize] = "";
  // -frame hdlc: frames counted, pieces cut at their ends.
  bool CountFrames = false;
  // -tap: the Unix socket that offers the stream live; empty for none.
  char TapPath[kPathSize] = "";
  // -mt: the active piece also closes at every multiple of this many
  // seconds of the UTC clock; 0 for none.
  int ClockSplitSeconds = 0;
};

// Fills the process-wide settings and Options. Returns 1 to go on, 0 when
// the usage text was shown, -1 on a refusal.
int SetupParameter(int Argc, char** Argv, Settings& Options);
// Index of BaudRate in the speed table, or -1.
int CheckBaudRate(int BaudRate);
constexpr size_t kSpeedCount = 11;
extern const int check_speed[kSpeedCount];
extern const speed_t set_speed[kSpeedCount];
// The option words; their rows are the option indices of options.cpp.
constexpr size_t kOptionCount = 16;
constexpr size_t kOptionWordSize = 7;
extern const char SupportOption[kOptionCount][kOptionWordSize];
// The line speed of a speed code, or -1 when it is not in the table.
int SpeedOfCode(speed_t Code);

// ---- Log files (logfile.cpp) ----
inline char gLogOutputName[kPathSize] = {};
inline char gLogOutoutExtName[kPathSize] = {};
inline int gLogFileNumber = 0;
inline size_t gLogRecordLength = 0;
inline FILE* gLogOutputFileHandle = nullptr;
// The log is a device, a pipe or a socket: written as it is, never rotated,
// locked or emptied.
bool LogIsStream();
// A failure of the log files has lost data (the one-shot read of the port
// exchange has no result to report it with).
bool LogDataLost();
// A write of the log failed (and was told, once a run).
bool LogWriteFailed();

// Splits the last path component of FullName at its first "." into a name
// part (FrontName, may be null) and at most 4 characters of extension.
void SeparateFileExtensions(const char* FullName, char* FrontName,
                            char* ExtensionName);
// With -a, a start numbers its pieces from Number at least (the number an
// earlier run kept), whatever pieces the folder holds.
void NumberPiecesFrom(int Number);
// Forms the name of closed piece Number; false if it does not fit.
bool FormNumberedName(char (&Out)[kNumberedNameSize], int Number);
size_t GetFileSize(FILE* FileHandle);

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
// Room for a piece's file in the log's directory under any name.
constexpr size_t kPieceFileSize = 2 * kPathSize;
// The lowest number of a piece in the log's directory, whatever suffix a
// hand-over gave it; -1 for none.
int OldestPieceNumber();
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
// Flushes and closes the active log stream, reporting a failure.
bool CloseLogOutputFile();
// Flushes the active log stream, reporting a failure.
bool FlushLogOutputFile();
// Flushes the active log stream and syncs it to the disk (when the modem
// falls quiet), reporting a failure.
bool SyncLogOutputFile();
// Prints the write-failure message (once per run) and marks data as lost.
void ReportLogWriteFailure(int ErrorNo);

// ---- Capture run (run.cpp) ----
// What InitialPortErrorHandling reports: nothing, or the failed call.
constexpr char kPortErrorSilent = 0;
constexpr char kPortErrorOpen = 1;
constexpr char kPortErrorGetAttr = 2;
constexpr char kPortErrorSetAttr = 3;

inline uint64_t gTotalReceiveBytes = 0;

// ---- The clock (clock.cpp) and the stop requests (stop.cpp) ----
// Written by the signal handler: one byte, so the store is atomic everywhere.
inline volatile bool gExitApp = false;
static_assert(sizeof(gExitApp) == 1, "the stop flag must be one byte");
// The first stop signal caught, for the journal's stop reason; one byte for
// the same reason.
inline volatile unsigned char gExitSignal = 0;
static_assert(sizeof(gExitSignal) == 1, "the signal number must be one byte");
// SIGUSR2 asked for the active piece to be closed now (cut.cpp).
inline volatile bool gCutAsked = false;
static_assert(sizeof(gCutAsked) == 1, "the cut flag must be one byte");
// Milliseconds of a clock that only moves forward.
long long MonotonicMs();
// Microseconds of the wall clock (UTC).
long long RealtimeUs();
// Waits until Fd may take a write, a signal arrives or DeadlineMs (of
// MonotonicMs) passes; false, without waiting, once it has passed.
bool AwaitWritableUntil(int Fd, long long DeadlineMs);
// A key or a stop signal asks the capture, or a wait, to end.
bool StopRequested();
// Forgets the stop requests so far, so that only a new one ends a wait.
void RearmStop();
extern "C" void term_handler(int signo);
void SetSigHandler(int sig, const char* desc, bool bSet);

// ---- Keyboard (terminal.cpp) ----

// The whole program: start-up, capture loop and shutdown.
int DiagtapMain(int Argc, char** Argv);
// Opens, locks and configures gDiagModemPort; -1 on failure, reported on
// the console when Report is set.
int OpenDiagPort(bool Report);
void InitialDiagPortSetting(termios* PortSettings);
void InitialPortErrorHandling(char ErrorNo, int Handle);
void Key_IO_Init();
// Asks the key poll to look again whether the program is the foreground
// job (a job can move without a signal).
void RecheckTerminal();
void RestoreStdinMode();
// Bytes waiting on standard input that ask for a stop.
int keyPress();
// Counts what waits on standard input now as typed ahead, not a stop.
void RebaseKeys();

// ---- Console (console.cpp) ----
// Puts standard output on a queue of the program's own that never blocks
// and survives a reader that went away.
void ConsoleOpen();
// A non-blocking file description of the program's own for standard
// descriptor StdFd where it can stall (a pipe, a terminal), so that the
// shell's description is not changed; NotStalling for anything else (a
// file, /dev/null); -1 when none can be had.
int OwnStandardDescription(int StdFd, int NotStalling);
// Writes what the console takes now; true when nothing is left waiting.
bool ConsoleFlushQueue();
bool ConsolePending();
// Flushes standard output and waits a short bounded time for the console.
void ConsoleFinish();
// What shares the console's terminal: it makes room for the console's text
// and comes back after it.
class ConsoleNeighbour {
 public:
  // True once the room is made; until then the text waits.
  virtual bool Hide() = 0;
  virtual void Show() = 0;

 protected:
  ~ConsoleNeighbour() = default;
};
// Around each write of queued text, Neighbour (null for none) makes room.
void ConsoleShares(ConsoleNeighbour* Neighbour);

// ---- Port exchange (port.cpp) ----
// Offered to callers that talk to the modem; main does not call it, but it
// is linked into every build of the program on purpose.
inline unsigned int gnPortWriteRetries = 500;
inline unsigned int gnPortWriteRetryInt = 1000;
inline size_t gTotalSent = 0;

// Returns how many of the bytes the port took.
size_t SendToDiagPort(int DiagPort, const unsigned char* DataBuf, size_t size);
void ReadFromDiagPort(int DiagPort);

// ---- Request file (request.cpp) ----

// Opens the request file Path, when one is given (not empty), before the
// port is touched; false, with its message, when it cannot be read. Path
// must live until the sending ends.
bool OpenRequestFile(const char* Path);
// Sends the request file through the port exchange in pieces, the modem's
// answers recorded in the log, and closes it; a stop request ends the
// sending early. False when the log lost data.
bool SendRequestFile(int DiagPort, bool (*StopRequested)());

// ---- Waiting for the port (portwait.cpp) ----

// Room for a link's target joined to the link's directory.
constexpr size_t kWatchPathSize = 2 * kPathSize;
constexpr int kMaxWatchDirs = 9;
// Links followed from the port's name to the device, as the kernel allows.
constexpr int kMaxLinkHops = 8;
// Where the symbolic link Link leads, joined to the link's directory when
// relative; false when Link is no link or its target does not fit.
bool FollowLink(const char* Link, char (&Next)[kWatchPathSize]);
// The directories where the port's appearance shows: the nearest existing
// directory above the port's name and, for each symbolic link on the way
// to the device, above its target. Returns how many were listed in Dirs.
int PortWatchDirectories(const char* Port, char (*Dirs)[kWatchPathSize],
                         int MaxDirs);
// True at once when gDiagModemPort exists; otherwise says so and waits
// until it appears and may be opened, at most a few seconds past its
// appearance (true), or a stop request comes (false).
bool AwaitDiagPortAppearance(bool (*StopRequested)());
// Watches the way to gDiagModemPort (inotify where there is one), for a
// port missing at start and for one lost during the capture.
void WatchDiagPortWay();
// Returns when something changed on the way to the port, after TimeoutMs
// or when a signal arrives.
void AwaitDiagPortChange(int TimeoutMs);
// Once the port is open: lets go of what watched for it.
void EndDiagPortWait();

// ---- The port's identity (portid.cpp) ----
// A link on the way from the port's name to its device, as it was made:
// a link made anew (a bridge that restarted) has another inode or change
// time.
struct LinkStamp {
  dev_t Dev;
  ino_t Ino;
  timespec Changed;
};
// The device the port's path led to when it was opened.
struct PortIdentity {
  bool Known;
  // Its device number and the filesystem of its node (one devpts instance
  // of several).
  dev_t Device;
  dev_t Filesystem;
  bool Pty;
  int LinkCount;
  LinkStamp Links[kMaxLinkHops];
  char Resolved[PATH_MAX];
  // Its name under /dev/serial/by-id, empty for none.
  char ById[PATH_MAX];
};
constexpr size_t kDeviceTextSize = PATH_MAX + 32;
// A process's name as the kernel keeps it, with its terminator.
constexpr size_t kProcessNameSize = 16;

bool IsPseudoTerminal(dev_t Device);
// The identity of the port open as Fd through Path.
void TakePortIdentity(const char* Path, int Fd, PortIdentity& Out);
// The links from Path towards the device, in order; how many.
int LinkStamps(const char* Path, LinkStamp (&Links)[kMaxLinkHops]);
// True when a link on the way from Path is not the one that was there
// when the port was opened.
bool LinksMadeAnew(const PortIdentity& Was, const char* Path);
enum class ReturnVerdict { kMayOpen, kNotThere, kRefused };
// Whether what Path leads to now may be opened as the port that was lost.
// A real device may: a replugged modem comes back at the same path. A
// pseudo-terminal only when it is the same one, or when a link on the way
// was made anew (its bridge restarted); never because its number, or an
// old link, now leads to another terminal.
ReturnVerdict JudgeReturn(const PortIdentity& Was, const char* Path);
// The same device: its number, its node's filesystem and its stable name.
bool SameDevice(const PortIdentity& Was, const PortIdentity& Now);
// "<stable name or device> (major:minor)".
void DescribeDevice(const PortIdentity& Identity, char (&Out)[kDeviceTextSize]);
// Puts in Node (Fd's fstat) the number of the terminal that Fd reached: an
// alias (/dev/tty, /dev/console, /dev/tty0) leads to another terminal's.
// Node stays as it was where the driver does not tell.
void ResolveTerminal(int Fd, struct stat& Node);
// The session whose controlling terminal is the terminal Node (a
// login, a shell, a getty), with its leader's name; 0 when there is none.
// With Port, the terminal open, a process that holds a terminal of that
// number only as /dev/tty is asked of the kernel (see HoldsTerminal);
// without it (-1) its own /dev/pts is looked at.
pid_t SessionOfTerminal(const struct stat& Node, char (&Name)[kProcessNameSize],
                        const char* ProcDir = "/proc", int Port = -1);

// ---- Run events ----
// A piece that a rotation closed: its name now and its number.
struct ClosedPiece {
  char Name[kNumberedNameSize];
  int Number;
  // Why it closed: "size", "clock" or "signal".
  const char* Reason;
  // With frame counting: the frames that ended in it.
  bool Framed;
  FrameCounts Frames;
  // When the first byte after it was read (a frame's start moved from it,
  // or the rest of the read that closed it), in microseconds of the wall
  // clock; 0 when not known.
  long long NextFirstUs;
};
// With -a: the active file an earlier run left, closed as a piece at this
// start, and its bytes in *Bytes; null when there was none.
const ClosedPiece* EarlierActiveClosed(uint64_t* Bytes);

// What happens during a capture that several features tell of. The capture
// hands this to the features that act (the log files, the disk budget, the
// hand-overs) and delivers what they report to those that tell it (the
// journal, the status line); no feature calls another's reporting.
class RunEvents {
 public:
  virtual void PieceClosed(const ClosedPiece& Piece) = 0;
  // A piece removed by the disk budget ("count", "free-space", with
  // "-owed" when its hand-over was owed).
  virtual void PieceRemoved(const char* Name, const char* Reason) = 0;
  // How a hand-over ended: "ok", "exit N", "signal N" or why it did not
  // start.
  virtual void HandOverEnded(const char* Name, const char* Result) = 0;
  // A kill cut the hand-over of Name short in an earlier run: it is
  // handed over again.
  virtual void HandOverRepeated(const char* Name) = 0;
  // The hand-over state Name could not be read: put aside as Aside (empty
  // when it could not be), and every piece is handed over again.
  virtual void HandOverStateSetAside(const char* Name, const char* Aside) = 0;
  virtual void PortLost() = 0;
  // Why the capture keeps waiting for the lost port; Device is what its
  // path leads to, or null.
  virtual void PortWaiting(const char* Reason, const char* Device) = 0;
  virtual void PortBack(long long WaitedMs, const PortIdentity& Was,
                        const PortIdentity& Now) = 0;
  // Bytes were read since the last look: time to place them in time (at
  // most about once a second is anything written).
  virtual void Progress() = 0;
  // With frame counting, the counts so far, when they moved.
  virtual void FramesCounted(const FrameCounts& Counts) = 0;
  // A client of the live tap: What is "connected", "left", "dropped" (it
  // fell too far behind) or "closed" (at the end), with the bytes it was
  // sent and those it was due but not sent; Clients is how many are
  // connected after it.
  virtual void TapClient(const char* /*What*/, int /*Client*/,
                         uint64_t /*Sent*/, uint64_t /*Unsent*/,
                         int /*Clients*/) {}
  // Count clients of the live tap were refused since the last time this
  // was told (once a second at most, the first at once).
  virtual void TapRefused(uint64_t /*Count*/, int /*Clients*/) {}
  // How many pieces are owed (their hand-over failed and waits for its next
  // try), when that changed.
  virtual void HandOversOwed(int /*Count*/) {}

 protected:
  ~RunEvents() = default;
};

// ---- Line errors (lineerrors.cpp) ----
// The port's line-error counters as the driver reports them (TIOCGICOUNT).
struct LineErrors {
  bool Known;
  long Overrun, BufOverrun, Frame, Parity, Brk;
};
// Takes the counters of a port just opened (at start, at a reconnect) as
// the base; LineErrorsNow gives what moved since, Known false where the
// driver has no counters.
void LineErrorsOpened(int Port);
LineErrors LineErrorsNow(int Port);
// Says so on the console when any counter moved.
void ReportLineErrors(const LineErrors& Errors);

// ---- JSON text (json.cpp) ----
// JSON text of Len bytes of Text as a string, quoted, into Out (Room bytes
// with the terminator); the length written, or 0 when it does not fit.
// Valid UTF-8 passes as it is; each byte that is not is written \u00XX
// with XX from 80 to ff, a form valid text never takes, so the bytes can
// be read back exactly.
size_t JsonString(char* Out, size_t Room, const char* Text, size_t Len);
