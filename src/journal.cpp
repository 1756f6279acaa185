// The run journal: one JSON object a line, appended to the file of -j, that
// places every captured byte in time (which piece, at which offset, when)
// and tells the port's losses and returns and why the run ended. Each
// record is written whole with one write on an O_APPEND descriptor, so a
// run that is killed leaves a journal of whole lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "diagtap.h"

namespace {

constexpr long long kMarkIntervalMs = 1000;
// Room for the longest record: the start record's paths, each escaped at
// worst six bytes for one.
constexpr size_t kRecordSize = 65536;

int gJournalFd = -1;
// The run's options: the journal's name and the hand-over program.
const Settings* gJournal = nullptr;
char gRecord[kRecordSize];
size_t gRecordLength = 0;
bool gRecordTooLong = false;

// Where the active piece starts in the stream, and when its first byte and
// the latest byte known came (microseconds of the wall clock, -1 for none).
uint64_t gPieceStartTotal = 0;
long long gPieceFirstUs = -1;
long long gLastByteUs = -1;
// The total when gLastByteUs was taken.
uint64_t gStampTotal = 0;
long long gLastMarkMs = -1;

long long RealtimeUs() {
  timespec Now = {};
  (void)clock_gettime(CLOCK_REALTIME, &Now);
  return static_cast<long long>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

void Append(const char* Text) {
  const size_t Length = strlen(Text);
  if (gRecordLength + Length >= kRecordSize) {
    gRecordTooLong = true;
    return;
  }
  memcpy(gRecord + gRecordLength, Text, Length + 1);
  gRecordLength += Length;
}

void Key(const char* Name) {
  Append(",\"");
  Append(Name);
  Append("\":");
}

void AppendString(const char* Text) {
  if (Text == nullptr) {
    Append("null");
    return;
  }
  const size_t Length = JsonString(
      gRecord + gRecordLength, kRecordSize - gRecordLength, Text, strlen(Text));
  if (Length == 0) gRecordTooLong = true;
  gRecordLength += Length;
}

void String(const char* Name, const char* Text) {
  Key(Name);
  AppendString(Text);
}

void Number(const char* Name, long long Value) {
  char Text[32];
  (void)snprintf(Text, sizeof(Text), "%lld", Value);
  Key(Name);
  Append(Text);
}

void Unsigned(const char* Name, unsigned long long Value) {
  char Text[32];
  (void)snprintf(Text, sizeof(Text), "%llu", Value);
  Key(Name);
  Append(Text);
}

void Boolean(const char* Name, bool Value) {
  Key(Name);
  Append(Value ? "true" : "false");
}

// RFC 3339 in UTC with microseconds; null for none.
void Time(const char* Name, long long Us) {
  Key(Name);
  if (Us < 0) {
    Append("null");
    return;
  }
  const auto Seconds = static_cast<time_t>(Us / 1000000);
  tm Utc = {};
  char Text[48];
  if (gmtime_r(&Seconds, &Utc) == nullptr ||
      strftime(Text, sizeof(Text), "\"%Y-%m-%dT%H:%M:%S", &Utc) == 0) {
    Append("null");
    return;
  }
  Append(Text);
  (void)snprintf(Text, sizeof(Text), ".%06lldZ\"", Us % 1000000);
  Append(Text);
}

void Begin(const char* Type, long long Us) {
  gRecordLength = 0;
  gRecordTooLong = false;
  Append("{\"type\":\"");
  Append(Type);
  Append("\"");
  Time("time", Us);
}

// Ends the record and writes it with one call. A journal that fails is
// told once and given up; the capture goes on.
void Finish() {
  Append("}\n");
  if (gJournalFd < 0 || gRecordTooLong) return;
  size_t Done = 0;
  while (Done < gRecordLength) {
    const ssize_t Written =
        write(gJournalFd, gRecord + Done, gRecordLength - Done);
    if (Written < 0) {
      const int WriteErrno = errno;
      if (WriteErrno == EINTR) continue;
      printf("Failed to write journal file: %s: %s \n", gJournal->JournalFile,
             strerror(WriteErrno));
      (void)fflush(stdout);
      CloseJournal();
      return;
    }
    Done += static_cast<size_t>(Written);
  }
}

// The device Path leads to, or null when it does not resolve.
const char* Resolve(const char* Path, char (&Out)[PATH_MAX]) {
  return realpath(Path, Out);
}

// Places the bytes read since the last stamp at Now.
void Stamp(long long Now) {
  if (gTotalReceiveBytes == gStampTotal) return;
  if (gPieceFirstUs < 0 && gTotalReceiveBytes > gPieceStartTotal) {
    gPieceFirstUs = Now;
  }
  gLastByteUs = Now;
  gStampTotal = gTotalReceiveBytes;
}

// The bytes of the piece file Name, or Counted when it cannot be asked (a
// device or a pipe).
uint64_t PieceBytes(const char* Name, uint64_t Counted) {
  struct stat Piece = {};
  if (LogIsStream() || stat(Name, &Piece) != 0 || !S_ISREG(Piece.st_mode)) {
    return Counted;
  }
  return static_cast<uint64_t>(Piece.st_size);
}

void WritePiece(int PieceNumber, const char* Name, uint64_t Bytes,
                long long Now) {
  const uint64_t End = gPieceStartTotal + Bytes;
  // A stamp up to the piece's end saw its last byte; otherwise the last
  // bytes were read just now, in a run of chunks not yet stamped.
  const long long Last = Bytes == 0           ? -1
                         : gStampTotal >= End ? gLastByteUs
                                              : Now;
  const long long First = Bytes == 0          ? -1
                          : gPieceFirstUs < 0 ? Now
                                              : gPieceFirstUs;
  Begin("piece", Now);
  Number("piece", PieceNumber);
  String("name", Name);
  Unsigned("bytes", Bytes);
  Unsigned("start", gPieceStartTotal);
  Time("first", First);
  Time("last", Last);
  Finish();
  gPieceStartTotal = End;
  gPieceFirstUs = gTotalReceiveBytes > End ? Now : -1;
}

// The device, its stable name and its number, each field's name after
// Prefix.
void DeviceFields(const char* Prefix, const PortIdentity& Identity) {
  char Name[32];
  const auto Field = [&](const char* Suffix) {
    (void)snprintf(Name, sizeof(Name), "%s%s", Prefix, Suffix);
    return Name;
  };
  String(Field("device"),
         Identity.Resolved[0] != '\0' ? Identity.Resolved : nullptr);
  String(Field("by_id"), Identity.ById[0] != '\0' ? Identity.ById : nullptr);
  char Number[32];
  (void)snprintf(Number, sizeof(Number), "%u:%u", major(Identity.Device),
                 minor(Identity.Device));
  String(Field("number"), Number);
}

}  // namespace

bool CheckJournalTarget(const Settings& Options) {
  gJournal = &Options;
  if (gJournal->JournalFile[0] == '\0') return true;
  struct stat Journal = {};
  if (stat(gJournal->JournalFile, &Journal) != 0) {
    // Made now, so that a log of the same name is seen to be the same file;
    // one that cannot be made is told by the open.
    const int Fd =
        open(gJournal->JournalFile,
             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (Fd < 0) return true;
    (void)close(Fd);
    if (stat(gJournal->JournalFile, &Journal) != 0) return true;
  }
  // Written into the modem or into the capture, it would spoil both.
  for (const char* Other : {gDiagModemPort, gLogOutputFile}) {
    struct stat That = {};
    if (stat(Other, &That) != 0) continue;
    const bool Same =
        S_ISCHR(Journal.st_mode) && S_ISCHR(That.st_mode)
            ? Journal.st_rdev == That.st_rdev
            : Journal.st_dev == That.st_dev && Journal.st_ino == That.st_ino;
    if (Same) {
      printf("Incorrect path setting: %s \n", gJournal->JournalFile);
      return false;
    }
  }
  return true;
}

bool OpenJournal(const Settings& Options) {
  gJournal = &Options;
  if (gJournal->JournalFile[0] == '\0') return true;
  gJournalFd = open(gJournal->JournalFile,
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (gJournalFd < 0) {
    printf("Failed to open journal file: %s \n", gJournal->JournalFile);
    (void)fflush(stdout);
    return false;
  }
  return true;
}

void CloseJournal() {
  if (gJournalFd >= 0) (void)close(gJournalFd);
  gJournalFd = -1;
}

void JournalStart(int Argc, char** Argv) {
  if (gJournalFd < 0) return;
  char Host[256] = {};
  if (gethostname(Host, sizeof(Host) - 1) != 0) Host[0] = '\0';
  char Device[PATH_MAX];
  char Link[PATH_MAX];
  const char* Resolved = Resolve(gDiagModemPort, Device);
  Begin("start", RealtimeUs());
  String("program", kProgramName);
  String("version", kProgramVersion);
  String("host", Host);
  Number("pid", getpid());
  String("port", gDiagModemPort);
  String("device", Resolved);
  String("by_id", StableLink(Resolved, Link));
  Number("speed", SpeedOfCode(gLogBaudRate));
  Unsigned("split_bytes", gLimitedLogFileSize);
  Unsigned("limit_bytes", gLimitedReceviedLogSize);
  String("log", gLogOutputFile);
  String("journal", gJournal->JournalFile);
  Key("args");
  Append("[");
  for (int Index = 1; Index < Argc; ++Index) {
    if (Index > 1) Append(",");
    AppendString(Argv[Index]);
  }
  Append("]");
  Finish();
}

void JournalTick() {
  if (gJournalFd < 0 || gTotalReceiveBytes == gStampTotal) return;
  const long long Now = RealtimeUs();
  Stamp(Now);
  const long long Mono = MonotonicMs();
  if (gLastMarkMs >= 0 && Mono - gLastMarkMs < kMarkIntervalMs) return;
  gLastMarkMs = Mono;
  Begin("mark", Now);
  String("file", gLogOutputFile);
  Number("piece", gLogFileNumber);
  Unsigned("offset", gTotalReceiveBytes - gPieceStartTotal);
  Unsigned("total", gTotalReceiveBytes);
  Finish();
}

void JournalPieceClosed(const ClosedPiece& Piece) {
  if (gJournalFd < 0) return;
  // The chunk that closed the piece is counted already and belongs to the
  // next one.
  WritePiece(Piece.Number, Piece.Name,
             PieceBytes(Piece.Name, gTotalReceiveBytes - gPieceStartTotal),
             RealtimeUs());
}

void JournalPortLost() {
  if (gJournalFd < 0) return;
  const long long Now = RealtimeUs();
  Stamp(Now);
  Begin("lost", Now);
  String("port", gDiagModemPort);
  Unsigned("total", gTotalReceiveBytes);
  Finish();
}

void JournalPortWaiting(const char* Reason, const char* Device) {
  if (gJournalFd < 0) return;
  Begin("waiting", RealtimeUs());
  String("port", gDiagModemPort);
  String("device", Device);
  String("reason", Reason);
  Finish();
}

void JournalPortBack(long long WaitedMs, const PortIdentity& Was,
                     const PortIdentity& Now) {
  if (gJournalFd < 0) return;
  char Waited[32];
  (void)snprintf(Waited, sizeof(Waited), "%lld.%03lld", WaitedMs / 1000,
                 WaitedMs % 1000);
  Begin("back", RealtimeUs());
  String("port", gDiagModemPort);
  DeviceFields("", Now);
  Key("waited_s");
  Append(Waited);
  Boolean("changed", !SameDevice(Was, Now));
  DeviceFields("was_", Was);
  Finish();
}

void JournalPieceRemoved(const char* Name, const char* Reason) {
  if (gJournalFd < 0) return;
  Begin("removed", RealtimeUs());
  String("name", Name);
  String("reason", Reason);
  Finish();
}

void JournalHandOver(const char* Name, const char* Result) {
  if (gJournalFd < 0) return;
  Begin("handover", RealtimeUs());
  String("name", Name);
  String("program", gJournal->HandOverProgram);
  String("result", Result);
  Finish();
}

void JournalEnd(const char* Reason, int Status, const LineErrors& Errors) {
  if (gJournalFd < 0) return;
  const long long Now = RealtimeUs();
  Stamp(Now);
  // The active file is the last piece.
  struct stat Active = {};
  if (LogIsStream() ||
      (stat(gLogOutputFile, &Active) == 0 && S_ISREG(Active.st_mode))) {
    WritePiece(
        gLogFileNumber, gLogOutputFile,
        PieceBytes(gLogOutputFile, gTotalReceiveBytes - gPieceStartTotal), Now);
  }
  Begin("end", Now);
  String("reason", Reason);
  Unsigned("total", gTotalReceiveBytes);
  Number("status", Status & 0xff);
  Boolean("data_lost", LogDataLost());
  Key("line_errors");
  if (!Errors.Known) {
    Append("null");
  } else {
    char Counts[160];
    (void)snprintf(Counts, sizeof(Counts),
                   "{\"overrun\":%ld,\"buf_overrun\":%ld,\"frame\":%ld,"
                   "\"parity\":%ld,\"brk\":%ld}",
                   Errors.Overrun, Errors.BufOverrun, Errors.Frame,
                   Errors.Parity, Errors.Brk);
    Append(Counts);
  }
  Finish();
}
