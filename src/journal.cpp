// The run journal: one JSON object a line, appended to the file of -j, that
// places every captured byte in time (which piece, at which offset, when)
// and tells the port's losses and returns and why the run ended. Each
// record is written whole with one write on an O_APPEND descriptor, so a
// run that is killed leaves a journal of whole lines.
#include "journal.h"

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

#include "clock.h"
#include "folder/logfile.h"
#include "frames.h"
#include "json.h"
#include "namedopen.h"
#include "runevents.h"
#include "shown.h"

namespace {

constexpr long long kMarkIntervalMs = 1000;

// The device Path leads to, or null when it does not resolve.
const char* Resolve(const char* Path, char (&Out)[PATH_MAX]) {
  return realpath(Path, Out);
}

// The bytes of the piece file Name, or Counted when it cannot be asked (a
// device or a pipe) or the name is not the program's own file (a link, or
// what another user put there: its size tells nothing of what was written,
// and is none of the journal's business).
uint64_t PieceBytes(const char* Name, uint64_t Counted) {
  struct stat Piece = {};
  if (LogIsStream() || lstat(Name, &Piece) != 0 || !OwnRegularFile(Piece)) {
    return Counted;
  }
  return static_cast<uint64_t>(Piece.st_size);
}

}  // namespace

void Journal::Append(const char* Text) {
  const size_t Length = strlen(Text);
  if (RecordLength_ + Length >= kRecordSize) {
    RecordTooLong_ = true;
    return;
  }
  memcpy(Record_ + RecordLength_, Text, Length + 1);
  RecordLength_ += Length;
}

void Journal::Key(const char* Name) {
  Append(",\"");
  Append(Name);
  Append("\":");
}

void Journal::AppendString(const char* Text) {
  if (Text == nullptr) {
    Append("null");
    return;
  }
  const size_t Length = JsonString(
      Record_ + RecordLength_, kRecordSize - RecordLength_, Text, strlen(Text));
  if (Length == 0) RecordTooLong_ = true;
  RecordLength_ += Length;
}

void Journal::String(const char* Name, const char* Text) {
  Key(Name);
  AppendString(Text);
}

void Journal::Number(const char* Name, long long Value) {
  char Text[32];
  (void)snprintf(Text, sizeof(Text), "%lld", Value);
  Key(Name);
  Append(Text);
}

void Journal::Unsigned(const char* Name, unsigned long long Value) {
  char Text[32];
  (void)snprintf(Text, sizeof(Text), "%llu", Value);
  Key(Name);
  Append(Text);
}

void Journal::Boolean(const char* Name, bool Value) {
  Key(Name);
  Append(Value ? "true" : "false");
}

// RFC 3339 in UTC with microseconds; null for none.
void Journal::Time(const char* Name, long long Us) {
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

void Journal::Begin(const char* Type, long long Us) {
  RecordLength_ = 0;
  RecordTooLong_ = false;
  Append("{\"type\":\"");
  Append(Type);
  Append("\"");
  Time("time", Us);
  // Which run: journals that several runs share split by it.
  String("run", RunId_);
}

// Ends the record and writes it with one call. A journal that fails is
// told once and given up; the capture goes on.
void Journal::Finish() {
  Append("}\n");
  if (Fd_ < 0 || RecordTooLong_) return;
  struct stat Before = {};
  const bool Sized = fstat(Fd_, &Before) == 0 && S_ISREG(Before.st_mode);
  size_t Done = 0;
  while (Done < RecordLength_) {
    const ssize_t Written = write(Fd_, Record_ + Done, RecordLength_ - Done);
    if (Written < 0) {
      const int WriteErrno = errno;
      if (WriteErrno == EINTR) continue;
      // Half a record would spoil the line the next run appends: it is
      // taken back when nothing was appended after it.
      struct stat After = {};
      if (Done > 0 && Sized && fstat(Fd_, &After) == 0 &&
          After.st_size == Before.st_size + static_cast<off_t>(Done)) {
        (void)ftruncate(Fd_, Before.st_size);
      }
      printf("Failed to write journal file: %s: %s \n",
             Shown(Options_.JournalFile).Text, strerror(WriteErrno));
      (void)fflush(stdout);
      Close();
      return;
    }
    Done += static_cast<size_t>(Written);
  }
}

void Journal::Stamp(long long Now) {
  if (gTotalReceiveBytes == StampTotal_) return;
  if (PieceFirstUs_ < 0 && gTotalReceiveBytes > PieceStartTotal_) {
    PieceFirstUs_ = Now;
  }
  LastByteUs_ = Now;
  StampTotal_ = gTotalReceiveBytes;
}

// The bytes of the piece file Name, or Counted when it cannot be asked (a
// device or a pipe).
void Journal::WritePiece(int PieceNumber, const char* Name, const char* Reason,
                         uint64_t ByteCount, long long Now,
                         const FrameCounts* Frames, long long NextFirstUs) {
  const uint64_t End = PieceStartTotal_ + ByteCount;
  // A stamp up to the piece's end saw its last byte; otherwise the last
  // bytes were read in a run of chunks not yet stamped, by the time the
  // first byte after them was read (when that is known) and by now.
  const long long Last = ByteCount == 0       ? -1
                         : StampTotal_ >= End ? LastByteUs_
                         : NextFirstUs > 0    ? NextFirstUs
                                              : Now;
  const long long First = ByteCount == 0      ? -1
                          : PieceFirstUs_ < 0 ? Now
                                              : PieceFirstUs_;
  Begin("piece", Now);
  Number("piece", PieceNumber);
  String("name", Name);
  String("reason", Reason);
  Unsigned("bytes", ByteCount);
  Unsigned("start", PieceStartTotal_);
  Time("first", First);
  Time("last", Last);
  FrameFields(Frames);
  Finish();
  PieceStartTotal_ = End;
  // Bytes the next piece holds already came when they were read, before
  // this piece's rotation synced it.
  PieceFirstUs_ = gTotalReceiveBytes <= End ? -1
                  : NextFirstUs > 0         ? NextFirstUs
                                            : Now;
}

// The device, its stable name and its number, each field's name after
// Prefix.
void Journal::DeviceFields(const char* Prefix, const PortIdentity& Identity) {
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

bool Journal::Check() {
  if (Options_.JournalFile[0] == '\0') return true;
  // Opened now, made when missing, so that a log of the same name is seen
  // to be the same file; one that cannot be opened is told by Open. A link
  // or a journal of another user is refused, nothing written.
  int Error = 0;
  const NamedOpen Opened =
      OpenNamed(Options_.JournalFile, O_WRONLY | O_APPEND, true, &Fd_, &Error);
  if (Opened == NamedOpen::kRefused) return false;
  struct stat Node = {};
  if (Opened != NamedOpen::kOpened || fstat(Fd_, &Node) != 0) return true;
  // Written into the modem or into the capture, it would spoil both.
  for (const char* Other : {gDiagModemPort, gLogOutputFile}) {
    struct stat That = {};
    if (stat(Other, &That) != 0) continue;
    const bool Same =
        S_ISCHR(Node.st_mode) && S_ISCHR(That.st_mode)
            ? Node.st_rdev == That.st_rdev
            : Node.st_dev == That.st_dev && Node.st_ino == That.st_ino;
    if (Same) {
      printf("Incorrect path setting: %s \n", Shown(Options_.JournalFile).Text);
      Close();
      return false;
    }
  }
  // A numbered piece's name: the first rotation would take the journal
  // over, and a hand-over or the budget would take it away.
  if (IsPieceOfTheLog(Options_.JournalFile)) {
    printf("Incorrect path setting: %s \n", Shown(Options_.JournalFile).Text);
    Close();
    return false;
  }
  return true;
}

bool Journal::Open() {
  if (Options_.JournalFile[0] == '\0') return true;
  char Host[256] = {};
  if (gethostname(Host, sizeof(Host) - 1) != 0) Host[0] = '\0';
  (void)snprintf(RunId_, sizeof(RunId_), "%s/%d/%lld", Host,
                 static_cast<int>(getpid()), RealtimeUs());
  int Error = 0;
  // Check found it could not be opened, or was not asked.
  if (Fd_ < 0) {
    const NamedOpen Opened = OpenNamed(Options_.JournalFile,
                                       O_WRONLY | O_APPEND, true, &Fd_, &Error);
    if (Opened == NamedOpen::kRefused) return false;
    if (Opened != NamedOpen::kOpened) Fd_ = -1;
  }
  if (Fd_ < 0) {
    printf("Failed to open journal file: %s \n",
           Shown(Options_.JournalFile).Text);
    (void)fflush(stdout);
    return false;
  }
  // An earlier run cut short in a record (a power cut, a full disk) left
  // half a line: this run's records start on a line of their own.
  // Read through a second descriptor, which must be the same file.
  int Reader = -1;
  if (OpenNamed(Options_.JournalFile, O_RDONLY | O_NONBLOCK, false, &Reader,
                &Error) != NamedOpen::kOpened) {
    Reader = -1;
  }
  struct stat Node = {};
  struct stat Written = {};
  char Last = '\n';
  if (Reader >= 0 && fstat(Reader, &Node) == 0 && S_ISREG(Node.st_mode) &&
      fstat(Fd_, &Written) == 0 && Written.st_dev == Node.st_dev &&
      Written.st_ino == Node.st_ino && Node.st_size > 0 &&
      pread(Reader, &Last, 1, Node.st_size - 1) == 1 && Last != '\n') {
    (void)write(Fd_, "\n", 1);
  }
  if (Reader >= 0) (void)close(Reader);
  return true;
}

void Journal::Close() {
  if (Fd_ >= 0) (void)close(Fd_);
  Fd_ = -1;
}

void Journal::Start(int Argc, char** Argv, const PortIdentity& Port) {
  if (Fd_ < 0) return;
  char Host[256] = {};
  if (gethostname(Host, sizeof(Host) - 1) != 0) Host[0] = '\0';
  char LogDir[kPathSize];
  char LogDirResolved[PATH_MAX];
  DirectoryOf(gLogOutputFile, LogDir);
  Begin("start", RealtimeUs());
  String("program", kProgramName);
  String("version", kProgramVersion);
  String("host", Host);
  Number("pid", getpid());
  String("port", gDiagModemPort);
  String("device", Port.Resolved[0] != '\0' ? Port.Resolved : nullptr);
  String("by_id", Port.ById[0] != '\0' ? Port.ById : nullptr);
  Number("speed", SpeedOfCode(gLogBaudRate));
  Unsigned("split_bytes", gLimitedLogFileSize);
  // No limit is null: a JSON reader holds no 64-bit integer exactly.
  if (gLimitedReceviedLogSize == UINT64_MAX) {
    Key("limit_bytes");
    Append("null");
  } else {
    Unsigned("limit_bytes", gLimitedReceviedLogSize);
  }
  String("log", gLogOutputFile);
  // Where the pieces' names, as given, are found.
  String("log_dir", Resolve(LogDir, LogDirResolved));
  String("journal", Options_.JournalFile);
  Key("args");
  Append("[");
  for (int Index = 1; Index < Argc; ++Index) {
    if (Index > 1) Append(",");
    AppendString(Argv[Index]);
  }
  Append("]");
  Finish();
  // The active file the run before left was renamed at this start: its
  // last piece record named the file by its old name.
  uint64_t Bytes = 0;
  const ClosedPiece* Earlier = EarlierActiveClosed(&Bytes);
  if (Earlier != nullptr) {
    Begin("renamed", RealtimeUs());
    String("from", gLogOutputFile);
    String("to", Earlier->Name);
    Number("piece", Earlier->Number);
    Unsigned("bytes", Bytes);
    // Closed as a piece because this run started.
    String("reason", "start");
    Finish();
  }
}

void Journal::Progress() {
  if (Fd_ < 0 || gTotalReceiveBytes == StampTotal_) return;
  const long long Now = RealtimeUs();
  Stamp(Now);
  const long long Mono = MonotonicMs();
  if (LastMarkMs_ >= 0 && Mono - LastMarkMs_ < kMarkIntervalMs) return;
  LastMarkMs_ = Mono;
  // A mark names only bytes that stay in the active file: the end of a
  // frame not finished may still move to the next piece.
  const uint64_t Movable = ActiveBytesThatMayMove();
  const uint64_t Placed = gTotalReceiveBytes - PieceStartTotal_ > Movable
                              ? gTotalReceiveBytes - Movable
                              : PieceStartTotal_;
  Begin("mark", Now);
  String("file", gLogOutputFile);
  Number("piece", gLogFileNumber);
  Unsigned("offset", Placed - PieceStartTotal_);
  Unsigned("total", Placed);
  Finish();
}

void Journal::PieceClosed(const ClosedPiece& Piece) {
  if (Fd_ < 0) return;
  // The chunk that closed the piece is counted already and belongs to the
  // next one.
  WritePiece(
      Piece.Number, Piece.Name, Piece.Reason != nullptr ? Piece.Reason : "size",
      PieceBytes(Piece.Name, gTotalReceiveBytes - PieceStartTotal_),
      RealtimeUs(), Piece.Framed ? &Piece.Frames : nullptr, Piece.NextFirstUs);
}

void Journal::FrameFields(const FrameCounts* Frames) {
  if (Frames == nullptr) return;
  Unsigned("frames", Frames->Good);
  Unsigned("bad_frames", Frames->Bad);
  Unsigned("lead_in", Frames->LeadIn);
}

void Journal::PortLost() {
  if (Fd_ < 0) return;
  const long long Now = RealtimeUs();
  Stamp(Now);
  Begin("lost", Now);
  String("port", gDiagModemPort);
  Unsigned("total", gTotalReceiveBytes);
  Finish();
}

void Journal::PortWaiting(const char* Reason, const char* Device) {
  if (Fd_ < 0) return;
  Begin("waiting", RealtimeUs());
  String("port", gDiagModemPort);
  String("device", Device);
  String("reason", Reason);
  Finish();
}

void Journal::PortBack(long long WaitedMs, const PortIdentity& Was,
                       const PortIdentity& Now) {
  if (Fd_ < 0) return;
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

void Journal::PieceRemoved(const char* Name, const char* Reason) {
  if (Fd_ < 0) return;
  Begin("removed", RealtimeUs());
  String("name", Name);
  String("reason", Reason);
  Finish();
}

void Journal::HandOverEnded(const char* Name, const char* Result) {
  if (Fd_ < 0) return;
  Begin("handover", RealtimeUs());
  String("name", Name);
  String("program", Options_.HandOverProgram);
  String("result", Result);
  Finish();
}

void Journal::ActiveClosed() {
  if (Fd_ < 0 || ActiveWritten_) return;
  ActiveWritten_ = true;
  const long long Now = RealtimeUs();
  Stamp(Now);
  // Whatever is under the log's name now (a link someone put there
  // included) is looked at, never followed: the record then gives the
  // bytes counted.
  struct stat Active = {};
  if (LogIsStream() || lstat(gLogOutputFile, &Active) == 0) {
    const FrameCounts Frames = ActiveFrames();
    WritePiece(
        gLogFileNumber, gLogOutputFile, "end",
        PieceBytes(gLogOutputFile, gTotalReceiveBytes - PieceStartTotal_), Now,
        Options_.CountFrames ? &Frames : nullptr);
  }
}

void Journal::TapClient(const char* What, int Client, uint64_t Sent,
                        uint64_t Unsent, int Clients) {
  if (Fd_ < 0) return;
  Begin("tap", RealtimeUs());
  String("event", What);
  Number("client", Client);
  Unsigned("bytes", Sent);
  Unsigned("unsent", Unsent);
  Number("clients", Clients);
  Finish();
}

void Journal::TapRefused(uint64_t Count, int Clients) {
  if (Fd_ < 0) return;
  Begin("tap", RealtimeUs());
  String("event", "refused");
  Number("client", 0);
  Unsigned("bytes", 0);
  Unsigned("unsent", 0);
  Number("clients", Clients);
  Unsigned("count", Count);
  Finish();
}

void Journal::HandOverRepeated(const char* Name) {
  if (Fd_ < 0) return;
  Begin("handover-again", RealtimeUs());
  String("name", Name);
  String("program", Options_.HandOverProgram);
  Finish();
}

void Journal::HandOverStateSetAside(const char* Name, const char* Aside) {
  if (Fd_ < 0) return;
  Begin("handover-state", RealtimeUs());
  String("name", Name);
  String("aside", Aside[0] == '\0' ? nullptr : Aside);
  Finish();
}

void Journal::End(const char* Reason, int Status, const LineErrors& Errors) {
  if (Fd_ < 0) return;
  // The active file is the last piece.
  ActiveClosed();
  const long long Now = RealtimeUs();
  Stamp(Now);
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
  const FrameCounts Frames = FrameTotals();
  FrameFields(Options_.CountFrames ? &Frames : nullptr);
  Finish();
}
