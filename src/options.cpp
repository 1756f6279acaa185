// Command line: option words, their values and the speed tables.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "diagtap.h"
#include "shown.h"

// FindOption returns the row of a word in this table, and the kOpt constants name those rows, so
// the order here must match theirs. The static_assert below compares only the number of rows: two
// swapped words would still compile and send each value to the other option's reader.
const char SupportOption[kOptionCount][kOptionWordSize] = {
    "-p", "-o",  "-b", "-mf", "-h", "-mn",    "-free", "-a",
    "-z", "-ml", "-s", "-w",  "-j", "-frame", "-tap",  "-mt"};

// Row by row the same speeds as set_speed, as plain numbers. An index found in one table is used
// in the other: "-b 115200" is found at index 3 here, and set_speed[3] is B115200. A speed added
// to one must be added at the same place in the other.
const int check_speed[kSpeedCount] = {921600, 460800, 230400, 115200,
                                      57600,  38400,  19200,  9600,
                                      4800,   2400,   1200};
const speed_t set_speed[kSpeedCount] = {B921600, B460800, B230400, B115200,
                                        B57600,  B38400,  B19200,  B9600,
                                        B4800,   B2400,   B1200};

namespace {

// Rows of SupportOption.
constexpr int kOptPort = 0;
constexpr int kOptOutput = 1;
constexpr int kOptBaud = 2;
constexpr int kOptSplit = 3;
constexpr int kOptHelp = 4;
constexpr int kOptMaxPieces = 5;
constexpr int kOptFreeFloor = 6;
constexpr int kOptAppend = 7;
constexpr int kOptHandOver = 8;
constexpr int kOptReceiveLimit = 9;
constexpr int kOptRequests = 10;
constexpr int kOptWait = 11;
constexpr int kOptJournal = 12;
constexpr int kOptFrame = 13;
constexpr int kOptTap = 14;
constexpr int kOptClockSplit = 15;
// Lies outside the table's rows, so it can mean both a word that was not found and, in
// SetupParameter, that no option is waiting for its value.
constexpr int kNoOption = -1;
static_assert(kOptClockSplit + 1 == static_cast<int>(kOptionCount),
              "an option index for every row of the option table");

// Scales the sizes given to -free and -ml. Both readers cap the number at UINT64_MAX / kMiB, which
// is 17592186044415, so the product still fits in 64 bits.
constexpr uint64_t kMiB = 1048576;
// The longest clock split: a week.
constexpr unsigned long long kLongestClockSplit = 604800;

// The text is written out by hand, not built from SupportOption, so a new option needs its own
// lines here too.
void PrintUsage() {
  printf("./diagtap [-p port] [-b baurate] [-o output] [-mf size] [-h]\n");
  printf("\n");
  printf("Command Options:\n");
  printf("=========================================\n");
  printf("-p port: device (e.g.: \"/dev/ttyACM1\")\n");
  printf("-b baurate: set baurate - default is 921600 if not specified\n");
  printf(
      "-o output: log file name - default is \"dm_log.bin\" if not specified\n");
  printf(
      "-mf size: Set the desired size(K bytes) for splitting the log file, the default size is 500M bytes\n");
  printf(
      "-mn count: Keep at most count numbered pieces of this run, removing the oldest\n");
  printf(
      "-free size: Keep at least size M bytes free on the log's filesystem, removing this run's oldest pieces\n");
  printf(
      "-a: Keep earlier runs: number on after the highest piece already there\n");
  printf(
      "-z program: Hand each closed piece to program, its path the only argument\n");
  printf(
      "-ml size: Stop after size M bytes received, 0 for no limit - default is 2147483647 bytes\n");
  printf(
      "-s file: Send the requests in this file to the modem before logging\n");
  printf("-w: Wait for the port to appear if it does not exist yet\n");
  printf(
      "-j journal: append a journal of the run (JSON Lines) to this file - none if not specified\n");
  printf(
      "-frame hdlc: Count the modem's HDLC frames and cut pieces at frame ends\n");
  printf(
      "-tap path: Offer the captured bytes live to clients of a Unix socket made at path\n");
  printf(
      "-mt seconds: Also close the log file at every multiple of seconds on the UTC clock (1 to 604800)\n");
  printf("\n");
}

// The whole word has to match, case included, so "-m" is not taken for "-mf" and the order of the
// rows does not affect the result.
int FindOption(const char* Word) {
  for (int Row = 0; Row < static_cast<int>(kOptionCount); ++Row) {
    if (strcmp(Word, SupportOption[Row]) == 0) return Row;
  }
  return kNoOption;
}

// Dest is a reference to an array of exactly kPathSize characters, so a buffer of another size
// does not compile.
bool TakePath(char (&Dest)[kPathSize], const char* Value) {
  if (CopyBounded(Dest, Value)) return true;
  printf("Incorrect path setting: %s \n", Shown(Value).Text);
  return false;
}

// The number must take up the whole value, unlike in TakeSplitSize: "9600x" stops at the "x" and
// is refused. An empty value gets past that test as 0 and is refused by the range check.
bool TakeBaudRate(const char* Value) {
  char* End = nullptr;
  const long Number = strtol(Value, &End, 10);
  if (*End != '\0') {
    printf("Incorrect baudRate parameter: %s \n", Shown(Value).Text);
    return false;
  }
  // Out of the int range never equals a listed speed; range-check before
  // narrowing so that a huge value cannot wrap onto one.
  const int Index = (Number <= 0 || Number > INT_MAX)
                        ? -1
                        : CheckBaudRate(static_cast<int>(Number));
  if (Index < 0) {
    printf("Incorrect baudRate setting: %s\n", Shown(Value).Text);
    return false;
  }
  gLogBaudRate = set_speed[Index];
  printf("Set baudRate: %d \n", check_speed[Index]);
  return true;
}

bool TakeSplitSize(const char* Value) {
  // The leading number counts and whatever follows it is ignored ("100k" is
  // 100), but a number beyond int, or a byte count beyond size_t, is refused.
  char* End = nullptr;
  // strtol leaves errno alone when it succeeds, so an ERANGE left from an earlier call would make
  // a good number look too large.
  errno = 0;
  const long Number = strtol(Value, &End, 10);
  const int SavedErrno = errno;
  // The ERANGE test matters where long is no wider than int: there an overflowing value comes back
  // as INT_MAX and would pass the range test. Text with no leading number gives 0 and is refused.
  const bool Fits = SavedErrno != ERANGE && Number > 0 && Number <= INT_MAX &&
                    static_cast<unsigned long>(Number) <= SIZE_MAX / 1024;
  if (!Fits) {
    printf("Incorrect log size setting: %s \n", Shown(Value).Text);
    return false;
  }
  const int LogSize = static_cast<int>(Number);
  // Widened before the multiplication: as an int, 2097152 * 1024 would already overflow. "100k"
  // ends up as 102400 bytes.
  gLimitedLogFileSize = static_cast<size_t>(LogSize) * 1024;
  printf("Set %dK bytes as the desired size for splitting the log file.\n",
         LogSize);
  return true;
}

// A whole decimal number from Min to Max, nothing after it.
bool ParseWhole(const char* Value, unsigned long long Min,
                unsigned long long Max, unsigned long long* Number) {
  // strtoull itself skips leading blanks and accepts a sign, turning "-1" into a huge positive
  // number. Asking for a digit first keeps those out, and the empty value as well.
  if (*Value < '0' || *Value > '9') return false;
  char* End = nullptr;
  errno = 0;
  const unsigned long long Parsed = strtoull(Value, &End, 10);
  const int SavedErrno = errno;
  // On any refusal *Number keeps what the caller put there.
  if (SavedErrno == ERANGE || *End != '\0' || Parsed < Min || Parsed > Max) {
    return false;
  }
  *Number = Parsed;
  return true;
}

bool TakeMaxPieces(const char* Value, Settings& Options) {
  unsigned long long Number = 0;
  if (!ParseWhole(Value, 1, INT_MAX, &Number)) {
    printf("Incorrect piece count setting: %s \n", Shown(Value).Text);
    return false;
  }
  // The upper bound of INT_MAX given to ParseWhole is what lets this cast keep the value.
  Options.MaxPieces = static_cast<int>(Number);
  return true;
}

bool TakeFreeFloor(const char* Value, Settings& Options) {
  unsigned long long Number = 0;
  // At least 1 MiB: more than the largest chunk, which is still written
  // when the floor is reached.
  if (!ParseWhole(Value, 1, UINT64_MAX / kMiB, &Number)) {
    printf("Incorrect free space setting: %s \n", Shown(Value).Text);
    return false;
  }
  Options.FreeFloorBytes = Number * kMiB;
  return true;
}

bool TakeHandOver(const char* Value, Settings& Options) {
  // The empty test comes first, so an empty value is refused before anything is copied into
  // Options.
  if (*Value == '\0' || !CopyBounded(Options.HandOverProgram, Value)) {
    printf("Incorrect hand-over program: %s \n", Shown(Value).Text);
    return false;
  }
  return true;
}

bool TakeReceiveLimit(const char* Value) {
  unsigned long long Number = 0;
  if (!ParseWhole(Value, 0, UINT64_MAX / kMiB, &Number)) {
    printf("Incorrect receive limit setting: %s \n", Shown(Value).Text);
    return false;
  }
  // No limit is stored as the largest count. No other number can yield it, since the highest one
  // accepted gives a product just below it; "-ml 5" gives 5242880.
  gLimitedReceviedLogSize = Number == 0 ? UINT64_MAX : Number * kMiB;
  return true;
}

bool TakeClockSplit(const char* Value, Settings& Options) {
  unsigned long long Number = 0;
  if (!ParseWhole(Value, 1, kLongestClockSplit, &Number)) {
    printf("Incorrect clock split setting: %s \n", Shown(Value).Text);
    return false;
  }
  Options.ClockSplitSeconds = static_cast<int>(Number);
  return true;
}

// The readers report a bad value themselves, so false needs no further message. The flag words and
// -h have no case here because SetupParameter deals with them before a value is awaited.
bool TakeValue(int Option, const char* Value, Settings& Options) {
  switch (Option) {
    case kOptPort:
      return TakePath(gDiagModemPort, Value);
    case kOptOutput:
      return TakePath(gLogOutputFile, Value);
    case kOptBaud:
      return TakeBaudRate(Value);
    case kOptSplit:
      return TakeSplitSize(Value);
    case kOptMaxPieces:
      return TakeMaxPieces(Value, Options);
    case kOptFreeFloor:
      return TakeFreeFloor(Value, Options);
    case kOptHandOver:
      return TakeHandOver(Value, Options);
    case kOptReceiveLimit:
      return TakeReceiveLimit(Value);
    case kOptClockSplit:
      return TakeClockSplit(Value, Options);
    case kOptRequests:
    case kOptJournal:
    case kOptTap:
      // No file has an empty name: an empty value would be dropped
      // silently.
      if (*Value == '\0') {
        printf("Incorrect path setting: %s \n", Shown(Value).Text);
        return false;
      }
      if (Option == kOptTap) return TakePath(Options.TapPath, Value);
      return TakePath(
          Option == kOptRequests ? Options.RequestFile : Options.JournalFile,
          Value);
    case kOptFrame:
      if (strcmp(Value, "hdlc") != 0) {
        printf("Incorrect frame format setting: %s \n", Shown(Value).Text);
        return false;
      }
      Options.CountFrames = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns a row, not a speed: 0 is a valid answer (921600), so callers must test for a negative
// result.
int CheckBaudRate(int BaudRate) {
  for (size_t Index = 0; Index < kSpeedCount; ++Index) {
    if (check_speed[Index] == BaudRate) return static_cast<int>(Index);
  }
  return -1;
}

// The reverse of TakeBaudRate's lookup: from a terminal speed code back to the plain number, or -1
// for a code outside the table.
int SpeedOfCode(speed_t Code) {
  for (size_t Index = 0; Index < kSpeedCount; ++Index) {
    if (set_speed[Index] == Code) return check_speed[Index];
  }
  return -1;
}

// Returns 1 when the words were read to the end, 0 once the help is printed and -1 at the first
// bad word or value. Settings are stored as they are read, so those from earlier words remain
// after 0 or -1. Words after -h are not looked at.
int SetupParameter(int Argc, char** Argv, Settings& Options) {
  (void)CopyBounded(gLogOutputFile, "dm_log.bin");
  // Holds the option whose value is the next word. For "-b 9600 -w" it is set at "-b", used and
  // cleared at "9600", and stays clear through "-w".
  int SetParameter = kNoOption;
  for (int Index = 1; Index < Argc; ++Index) {
    const char* Arg = Argv[Index];
    if (SetParameter != kNoOption) {
      // A value is taken as it stands, even when it looks like an option.
      if (!TakeValue(SetParameter, Arg, Options)) return -1;
      SetParameter = kNoOption;
      continue;
    }
    const int Option = FindOption(Arg);
    if (Option == kNoOption) return -1;
    if (Option == kOptHelp) {
      PrintUsage();
      return 0;
    }
    // Flag words: they take no value.
    if (Option == kOptWait) {
      Options.WaitForDiagPort = true;
      continue;
    }
    if (Option == kOptAppend) {
      Options.AppendRuns = true;
      continue;
    }
    // Only options that take a value get this far, so a new flag word needs its own branch above,
    // or it would swallow the word after it.
    SetParameter = Option;
  }
  // A trailing option without its value is dropped silently.
  return 1;
}
