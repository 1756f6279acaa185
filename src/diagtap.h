// The names the program's design fixes (the settings, the log's state, the
// counters, the port exchange's retries), the signal-written flags, and the
// few helpers every module needs. Each module's own functions are in its
// header.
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
// Splits the last path component of FullName at its first "." into a name
// part (FrontName, may be null) and at most 4 characters of extension.
void SeparateFileExtensions(const char* FullName, char* FrontName,
                            char* ExtensionName);
size_t GetFileSize(FILE* FileHandle);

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
extern "C" void term_handler(int signo);
void SetSigHandler(int sig, const char* desc, bool bSet);

// ---- Port and keyboard (port/) ----
void InitialDiagPortSetting(termios* PortSettings);
void InitialPortErrorHandling(char ErrorNo, int Handle);
void Key_IO_Init();
// Bytes waiting on standard input that ask for a stop.
int keyPress();

// ---- Port exchange (port.cpp) ----
// Offered to callers that talk to the modem; main does not call it, but it
// is linked into every build of the program on purpose.
inline unsigned int gnPortWriteRetries = 500;
inline unsigned int gnPortWriteRetryInt = 1000;
inline size_t gTotalSent = 0;

// Returns how many of the bytes the port took.
size_t SendToDiagPort(int DiagPort, const unsigned char* DataBuf, size_t size);
void ReadFromDiagPort(int DiagPort);
