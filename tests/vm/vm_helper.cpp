// Helper for the VM tests, linked statically and run inside the VM: plays
// the modem on the gadget's serial port, reads the host port back, waits
// for files and console lines, and checks a capture byte for byte against
// the stream that was fed.
//
//   vm_helper feed DEV SEED OFFSET COUNT [--chunk N] [--reopen-every N]
//                  [--until-hangup]
//   vm_helper read DEV OUT COUNT SPEED
//   vm_helper verify DIR NAME SEED SEGMENTS [--split BYTES] [--log FILE]
//   vm_helper termios-dirty DEV
//   vm_helper grab-dirty DEV TIMEOUT_S
//   vm_helper termios-check DEV SPEED
//   vm_helper wait-size DIR TOTAL TIMEOUT_S [--at-least]
//   vm_helper size DIR
//   vm_helper wait-line FILE TEXT COUNT TIMEOUT_S
//   vm_helper stream SEED OFFSET COUNT      (the stream bytes, to stdout)
//   vm_helper hangup-probe DEV TIMEOUT_S
//   vm_helper wait-synced TRACE FILE TIMEOUT_S
//   vm_helper cut-check DIR NAME SEED SPLIT SYNCED FED ANNOUNCED
//   vm_helper frames FILE BYTES SEED          (a stream of HDLC-like frames)
//   vm_helper feed-file DEV FILE
//   vm_helper frames-check DIR NAME FILE CONSOLE
//
// The stream is position-addressed: byte P of stream SEED is the same
// whichever offset a feed starts at, so a capture made of several feeds is
// checked against ranges of one stream.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hdlc.h"

namespace {

uint64_t SplitMix(uint64_t X) {
  X += 0x9E3779B97F4A7C15ULL;
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ULL;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBULL;
  return X ^ (X >> 31);
}

// Fills Out with stream bytes [Offset, Offset + Out.size()).
void StreamBytes(uint64_t Seed, uint64_t Offset, uint8_t* Out, size_t Len) {
  const uint64_t Key = SplitMix(Seed);
  uint64_t Block = Offset / 8;
  uint64_t Word = SplitMix(Key ^ Block);
  unsigned Shift = static_cast<unsigned>(Offset % 8);
  for (size_t i = 0; i < Len; ++i) {
    Out[i] = static_cast<uint8_t>(Word >> (8 * Shift));
    if (++Shift == 8) {
      Shift = 0;
      Word = SplitMix(Key ^ ++Block);
    }
  }
}

double Now() {
  timespec Ts = {};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<double>(Ts.tv_sec) + static_cast<double>(Ts.tv_nsec) / 1e9;
}

// A feed or a read that makes no progress for this long has stalled: the
// test fails instead of hanging the VM.
constexpr double kStallSeconds = 30;

extern "C" void Tick(int) {}

// Interrupts blocking calls once a second (EINTR), so that a stalled port
// is noticed while the calls themselves stay plain blocking ones.
void StartWatchdog() {
  struct sigaction Sa = {};
  Sa.sa_handler = Tick;
  sigemptyset(&Sa.sa_mask);
  Sa.sa_flags = 0;  // no SA_RESTART: the blocked call returns
  sigaction(SIGALRM, &Sa, nullptr);
  itimerval Every = {{1, 0}, {1, 0}};
  setitimer(ITIMER_REAL, &Every, nullptr);
}

bool ParseU64(const char* Text, uint64_t& Out) {
  char* End = nullptr;
  errno = 0;
  const unsigned long long V = strtoull(Text, &End, 10);
  if (errno != 0 || End == Text || *End != '\0') return false;
  Out = V;
  return true;
}

uint64_t ArgU64(const char* Text, const char* What) {
  uint64_t V = 0;
  if (!ParseU64(Text, V)) {
    fprintf(stderr, "vm_helper: bad %s: %s\n", What, Text);
    exit(2);
  }
  return V;
}

speed_t SpeedCode(uint64_t Speed) {
  static const struct {
    uint64_t Rate;
    speed_t Code;
  } kSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},
                 {9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400},
                 {460800, B460800}, {921600, B921600}};
  for (const auto& S : kSpeeds) {
    if (S.Rate == Speed) return S.Code;
  }
  fprintf(stderr, "vm_helper: unsupported speed %llu\n",
          static_cast<unsigned long long>(Speed));
  exit(2);
}

// Puts the modem's end of the line into raw mode: the gadget tty starts
// with output processing on, which would turn every 0x0a into 0x0d 0x0a.
bool MakeRaw(int Fd) {
  termios T = {};
  if (tcgetattr(Fd, &T) != 0) return false;
  cfmakeraw(&T);
  T.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(Fd, TCSANOW, &T) == 0;
}

int OpenGadget(const char* Dev) {
  const int Fd = open(Dev, O_RDWR | O_NOCTTY);
  if (Fd < 0) {
    const int Err = errno;
    fprintf(stderr, "feed: open %s: %s\n", Dev, strerror(Err));
    return -1;
  }
  if (!MakeRaw(Fd)) {
    const int Err = errno;
    fprintf(stderr, "feed: raw mode on %s: %s\n", Dev, strerror(Err));
    close(Fd);
    return -1;
  }
  return Fd;
}

// Writes stream bytes into the gadget's tty, as the modem would. With
// --reopen-every the port is closed and opened again after every so many
// bytes (the modem resetting its port). With --until-hangup a write error
// (the cable pulled mid-stream) ends the feed normally.
int Feed(int Argc, char** Argv) {
  if (Argc < 6) return 2;
  const char* Dev = Argv[2];
  const uint64_t Seed = ArgU64(Argv[3], "seed");
  const uint64_t Offset = ArgU64(Argv[4], "offset");
  const uint64_t Count = ArgU64(Argv[5], "count");
  uint64_t Chunk = 4096, ReopenEvery = 0;
  bool UntilHangUp = false;
  for (int i = 6; i < Argc; ++i) {
    const std::string A = Argv[i];
    if (A == "--chunk" && i + 1 < Argc) {
      Chunk = ArgU64(Argv[++i], "chunk");
    } else if (A == "--reopen-every" && i + 1 < Argc) {
      ReopenEvery = ArgU64(Argv[++i], "reopen size");
    } else if (A == "--until-hangup") {
      UntilHangUp = true;
    } else {
      return 2;
    }
  }
  if (Chunk == 0) return 2;
  int Fd = OpenGadget(Dev);
  if (Fd < 0) return 1;
  std::vector<uint8_t> Buf(Chunk);
  uint64_t Sent = 0, SinceOpen = 0, Reopens = 0;
  int WriteErr = 0;
  const double Start = Now();
  double Progress = Start;
  StartWatchdog();
  while (Sent < Count) {
    if (ReopenEvery > 0 && SinceOpen >= ReopenEvery) {
      // The close drains what the port still buffers, as a modem's
      // orderly port reset would.
      if (close(Fd) != 0) {
        const int Err = errno;
        fprintf(stderr, "feed: close %s: %s\n", Dev, strerror(Err));
        return 1;
      }
      Fd = OpenGadget(Dev);
      if (Fd < 0) return 1;
      ++Reopens;
      SinceOpen = 0;
    }
    uint64_t Len = std::min(Chunk, Count - Sent);
    if (ReopenEvery > 0) Len = std::min(Len, ReopenEvery - SinceOpen);
    StreamBytes(Seed, Offset + Sent, Buf.data(), Len);
    size_t Done = 0;
    while (Done < Len) {
      const ssize_t W = write(Fd, Buf.data() + Done, Len - Done);
      if (W < 0 && errno == EINTR) {
        if (Now() - Progress < kStallSeconds) continue;
        WriteErr = ETIMEDOUT;
        break;
      }
      if (W <= 0) {
        WriteErr = W < 0 ? errno : EIO;
        break;
      }
      Done += static_cast<size_t>(W);
      Progress = Now();
    }
    Sent += Done;
    SinceOpen += Done;
    if (WriteErr != 0) break;
  }
  // What the port still buffers must leave before the time is taken.
  int Queued = 0;
  while (WriteErr == 0 && tcdrain(Fd) != 0 && errno == EINTR) {
    if (ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued == 0) break;
    if (Now() - Progress > kStallSeconds) WriteErr = ETIMEDOUT;
  }
  const double Secs = Now() - Start;
  const itimerval Off = {};
  setitimer(ITIMER_REAL, &Off, nullptr);
  close(Fd);
  // One line for the scenario script to take apart.
  printf("fed offset=%llu bytes=%llu seconds=%.3f MiBps=%.3f reopens=%llu\n",
         static_cast<unsigned long long>(Offset),
         static_cast<unsigned long long>(Sent), Secs,
         Secs > 0 ? static_cast<double>(Sent) / 1048576.0 / Secs : 0.0,
         static_cast<unsigned long long>(Reopens));
  if (WriteErr != 0) {
    printf("feed: write stopped after %llu bytes: %s\n",
           static_cast<unsigned long long>(Sent),
           WriteErr == ETIMEDOUT ? "no progress for 30 s, the port stalled"
                                 : strerror(WriteErr));
    if (WriteErr == ETIMEDOUT) return 1;
    return UntilHangUp ? 0 : 1;
  }
  if (UntilHangUp) {
    printf("feed: the port never hung up\n");
    return 1;
  }
  return 0;
}

// The plain blocking reader the capture's throughput is compared with:
// raw mode, VMIN 1, one read and one write per chunk, nothing else.
int Read(int Argc, char** Argv) {
  if (Argc != 6) return 2;
  const char* Dev = Argv[2];
  const char* OutPath = Argv[3];
  const uint64_t Count = ArgU64(Argv[4], "count");
  const speed_t Speed = SpeedCode(ArgU64(Argv[5], "speed"));
  const int Fd = open(Dev, O_RDONLY | O_NOCTTY);
  if (Fd < 0) {
    perror("read: open");
    return 1;
  }
  termios T = {};
  if (tcgetattr(Fd, &T) != 0) {
    perror("read: tcgetattr");
    return 1;
  }
  cfmakeraw(&T);
  T.c_cflag |= CLOCAL | CREAD | CRTSCTS;
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  cfsetispeed(&T, Speed);
  cfsetospeed(&T, Speed);
  if (tcflush(Fd, TCIFLUSH) != 0 || tcsetattr(Fd, TCSANOW, &T) != 0) {
    perror("read: settings");
    return 1;
  }
  const int Out = open(OutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (Out < 0) {
    perror("read: output");
    return 1;
  }
  printf("reader ready\n");
  fflush(stdout);
  std::vector<uint8_t> Buf(32768);
  uint64_t Got = 0, Reads = 0;
  double First = 0, Progress = Now();
  StartWatchdog();
  while (Got < Count) {
    const ssize_t N = read(Fd, Buf.data(), Buf.size());
    if (N < 0 && errno == EINTR) {
      if (Now() - Progress < kStallSeconds) continue;
      fprintf(stderr,
              "read: nothing for 30 s after %llu bytes, %llu expected\n",
              static_cast<unsigned long long>(Got),
              static_cast<unsigned long long>(Count));
      return 1;
    }
    if (N <= 0) {
      fprintf(stderr, "read: port ended after %llu bytes\n",
              static_cast<unsigned long long>(Got));
      return 1;
    }
    if (Got == 0) First = Now();
    if (write(Out, Buf.data(), static_cast<size_t>(N)) != N) {
      perror("read: write");
      return 1;
    }
    Got += static_cast<uint64_t>(N);
    ++Reads;
    Progress = Now();
  }
  const double Secs = Now() - First;
  close(Out);
  close(Fd);
  printf("read bytes=%llu seconds=%.3f MiBps=%.3f reads=%llu\n",
         static_cast<unsigned long long>(Got), Secs,
         Secs > 0 ? static_cast<double>(Got) / 1048576.0 / Secs : 0.0,
         static_cast<unsigned long long>(Reads));
  return Got == Count ? 0 : 1;
}

bool ReadFile(const std::string& Path, std::vector<uint8_t>& Out) {
  FILE* F = fopen(Path.c_str(), "rb");
  if (F == nullptr) return false;
  uint8_t Buf[65536];
  size_t N = 0;
  while ((N = fread(Buf, 1, sizeof Buf, F)) > 0) {
    Out.insert(Out.end(), Buf, Buf + N);
  }
  const bool Ok = ferror(F) == 0;
  fclose(F);
  return Ok;
}

struct Segment {
  uint64_t Offset;
  uint64_t Length;
  // Any prefix of the range may be there: a feed that an unplug cut short.
  bool PrefixOnly;
};

bool ParseSegments(const std::string& Text, std::vector<Segment>& Out) {
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t Comma = Text.find(',', Pos);
    if (Comma == std::string::npos) Comma = Text.size();
    std::string Item = Text.substr(Pos, Comma - Pos);
    Segment S = {0, 0, false};
    if (!Item.empty() && Item.back() == '?') {
      S.PrefixOnly = true;
      Item.pop_back();
    }
    const size_t Plus = Item.find('+');
    if (Plus == std::string::npos ||
        !ParseU64(Item.substr(0, Plus).c_str(), S.Offset) ||
        !ParseU64(Item.substr(Plus + 1).c_str(), S.Length)) {
      return false;
    }
    Out.push_back(S);
    Pos = Comma + 1;
  }
  return !Out.empty();
}

// Length of the run of equal bytes at the start of A and B.
size_t CommonPrefix(const uint8_t* A, const uint8_t* B, size_t Len) {
  size_t i = 0;
  while (i < Len && A[i] == B[i]) ++i;
  return i;
}

// Compares Got[Pos...] with the whole of Want, naming every stretch of Want
// that the capture lacks. Advances Pos past what matched; false on any
// difference.
bool CompareExact(const std::vector<uint8_t>& Got, size_t& Pos,
                  const std::vector<uint8_t>& Want, uint64_t StreamOffset,
                  int& Reports) {
  size_t W = 0;
  bool Ok = true;
  while (W < Want.size()) {
    const size_t Avail = std::min(Got.size() - Pos, Want.size() - W);
    const size_t Same = CommonPrefix(Got.data() + Pos, Want.data() + W, Avail);
    Pos += Same;
    W += Same;
    if (W == Want.size()) break;
    Ok = false;
    if (Pos == Got.size()) {
      printf(
          "  MISSING stream bytes %llu..%llu (%llu bytes): the capture "
          "ends at offset %zu\n",
          static_cast<unsigned long long>(StreamOffset + W),
          static_cast<unsigned long long>(StreamOffset + Want.size() - 1),
          static_cast<unsigned long long>(Want.size() - W), Pos);
      return false;
    }
    // Where does the capture pick up again?
    const size_t Probe = std::min<size_t>(32, Got.size() - Pos);
    const auto It =
        std::search(Want.begin() + static_cast<long>(W) + 1, Want.end(),
                    Got.begin() + static_cast<long>(Pos),
                    Got.begin() + static_cast<long>(Pos + Probe));
    if (++Reports > 20) {
      printf("  (more differences not listed)\n");
      return false;
    }
    if (It != Want.end()) {
      const size_t Resume = static_cast<size_t>(It - Want.begin());
      printf(
          "  MISSING stream bytes %llu..%llu (%zu bytes) before capture "
          "offset %zu\n",
          static_cast<unsigned long long>(StreamOffset + W),
          static_cast<unsigned long long>(StreamOffset + Resume - 1),
          Resume - W, Pos);
      W = Resume;
    } else {
      printf(
          "  WRONG bytes at capture offset %zu (stream byte %llu "
          "expected): %02x %02x %02x %02x ... instead of %02x %02x %02x "
          "%02x ...\n",
          Pos, static_cast<unsigned long long>(StreamOffset + W), Got[Pos],
          Pos + 1 < Got.size() ? Got[Pos + 1] : 0,
          Pos + 2 < Got.size() ? Got[Pos + 2] : 0,
          Pos + 3 < Got.size() ? Got[Pos + 3] : 0, Want[W],
          W + 1 < Want.size() ? Want[W + 1] : 0,
          W + 2 < Want.size() ? Want[W + 2] : 0,
          W + 3 < Want.size() ? Want[W + 3] : 0);
      return false;
    }
  }
  return Ok;
}

std::string NumberedName(const std::string& Base, const std::string& Ext,
                         unsigned Number) {
  char Num[16];
  snprintf(Num, sizeof Num, "%02u", Number);
  return Base + "_" + Num + Ext;
}

// Checks a capture directory: only the active file and numbered pieces
// 00..N-1, each piece within the split size, the console's rotation lines
// naming exactly those pieces in order, and the pieces in order followed by
// the active file equal to the fed segments of the stream.
int Verify(int Argc, char** Argv) {
  if (Argc < 6) return 2;
  const std::string Dir = Argv[2];
  const std::string Name = Argv[3];
  const uint64_t Seed = ArgU64(Argv[4], "seed");
  std::vector<Segment> Segments;
  if (!ParseSegments(Argv[5], Segments)) {
    fprintf(stderr, "verify: bad segment list %s\n", Argv[5]);
    return 2;
  }
  uint64_t Split = 0;
  const char* LogPath = nullptr;
  for (int i = 6; i < Argc; ++i) {
    const std::string A = Argv[i];
    if (A == "--split" && i + 1 < Argc) {
      Split = ArgU64(Argv[++i], "split size");
    } else if (A == "--log" && i + 1 < Argc) {
      LogPath = Argv[++i];
    } else {
      return 2;
    }
  }
  const size_t Dot = Name.find('.');
  const std::string Base = Name.substr(0, Dot);
  const std::string Ext = Dot == std::string::npos ? "" : Name.substr(Dot);
  bool Ok = true;

  std::vector<std::string> Entries;
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) {
    printf("verify: cannot list %s\n", Dir.c_str());
    return 1;
  }
  while (const dirent* E = readdir(D)) {
    const std::string N = E->d_name;
    if (N != "." && N != "..") Entries.push_back(N);
  }
  closedir(D);
  unsigned Pieces = 0;
  while (std::find(Entries.begin(), Entries.end(),
                   NumberedName(Base, Ext, Pieces)) != Entries.end()) {
    ++Pieces;
  }
  for (const auto& N : Entries) {
    bool Known = N == Name;
    for (unsigned i = 0; i < Pieces && !Known; ++i) {
      Known = N == NumberedName(Base, Ext, i);
    }
    if (!Known) {
      printf("verify: unexpected file %s in %s (a gap in the numbering?)\n",
             N.c_str(), Dir.c_str());
      Ok = false;
    }
  }
  if (std::find(Entries.begin(), Entries.end(), Name) == Entries.end()) {
    printf("verify: the active file %s is missing\n", Name.c_str());
    Ok = false;
  }

  std::vector<uint8_t> Got;
  for (unsigned i = 0; i <= Pieces; ++i) {
    const std::string File =
        i < Pieces ? NumberedName(Base, Ext, i) : std::string(Name);
    const size_t Before = Got.size();
    if (!ReadFile(Dir + "/" + File, Got) && i < Pieces) {
      printf("verify: cannot read %s\n", File.c_str());
      Ok = false;
    }
    const size_t Size = Got.size() - Before;
    if (i < Pieces && (Size == 0 || (Split > 0 && Size > Split))) {
      printf("verify: piece %s holds %zu bytes (split size %llu)\n",
             File.c_str(), Size, static_cast<unsigned long long>(Split));
      Ok = false;
    }
  }

  if (LogPath != nullptr) {
    FILE* L = fopen(LogPath, "r");
    if (L == nullptr) {
      printf("verify: cannot read %s\n", LogPath);
      return 1;
    }
    char Line[1024];
    unsigned Seen = 0;
    while (fgets(Line, sizeof Line, L) != nullptr) {
      std::string S = Line;
      while (!S.empty() && (S.back() == '\n' || S.back() == '\r')) S.pop_back();
      if (S.find(" -> ") == std::string::npos) continue;
      const std::string Want = Name + " -> " + NumberedName(Base, Ext, Seen);
      if (S != Want) {
        printf("verify: rotation line \"%s\", expected \"%s\"\n", S.c_str(),
               Want.c_str());
        Ok = false;
      }
      ++Seen;
    }
    fclose(L);
    if (Seen != Pieces) {
      printf("verify: %u rotation lines for %u numbered pieces\n", Seen,
             Pieces);
      Ok = false;
    }
  }

  size_t Pos = 0;
  int Reports = 0;
  for (size_t s = 0; s < Segments.size(); ++s) {
    const Segment& Seg = Segments[s];
    std::vector<uint8_t> Want(Seg.Length);
    StreamBytes(Seed, Seg.Offset, Want.data(), Want.size());
    if (!Seg.PrefixOnly) {
      const size_t Start = Pos;
      if (!CompareExact(Got, Pos, Want, Seg.Offset, Reports)) {
        printf(
            "verify: segment %zu (stream %llu+%llu) differs; it starts at "
            "capture offset %zu\n",
            s, static_cast<unsigned long long>(Seg.Offset),
            static_cast<unsigned long long>(Seg.Length), Start);
        Ok = false;
        break;
      }
      printf("verify: segment %zu: all %llu bytes\n", s,
             static_cast<unsigned long long>(Seg.Length));
      continue;
    }
    // A cut feed: as much of its head as matches, but the next segment
    // (or the end) must follow right after it. A random byte of the next
    // segment may equal the next byte of this one, so step back a little.
    const size_t Same = CommonPrefix(Got.data() + Pos, Want.data(),
                                     std::min(Got.size() - Pos, Want.size()));
    // Whether the next segment (or the end) comes at capture offset At.
    auto NextFollows = [&](size_t At) {
      if (s + 1 == Segments.size()) return At == Got.size();
      const Segment& Next = Segments[s + 1];
      std::vector<uint8_t> Head(std::min<uint64_t>(Next.Length, 64));
      StreamBytes(Seed, Next.Offset, Head.data(), Head.size());
      const size_t Left = Got.size() - At;
      return Head.empty() ||
             (Left >= Head.size() &&
              memcmp(Got.data() + At, Head.data(), Head.size()) == 0) ||
             (Next.PrefixOnly && Left == 0);
    };
    size_t Take = Same;
    bool Fits = false;
    for (size_t Back = 0; Back <= std::min<size_t>(Same, 16) && !Fits; ++Back) {
      Take = Same - Back;
      Fits = NextFollows(Pos + Take);
    }
    // A transfer lost in flight as the link went down: the host's driver
    // had several reads out, and one failed while a later one had its
    // bytes. The capture may then hold a little more of this segment past
    // a gap, never more than kInFlight bytes of the stream beyond its
    // first stretch, at most kInFlightGaps gaps.
    constexpr size_t kInFlight = 65536;
    constexpr int kInFlightGaps = 4;
    size_t At = Pos + Same;
    size_t W = Same;
    for (int Gaps = 0; !Fits && Gaps < kInFlightGaps; ++Gaps) {
      const size_t Probe = std::min<size_t>(32, Got.size() - At);
      const size_t Limit = std::min<size_t>(Want.size(), Same + kInFlight);
      if (Probe < 16 || W + 1 >= Limit) break;
      const auto It = std::search(Want.begin() + static_cast<long>(W) + 1,
                                  Want.begin() + static_cast<long>(Limit),
                                  Got.begin() + static_cast<long>(At),
                                  Got.begin() + static_cast<long>(At + Probe));
      if (It == Want.begin() + static_cast<long>(Limit)) break;
      const auto Resume = static_cast<size_t>(It - Want.begin());
      const size_t Length =
          CommonPrefix(Got.data() + At, Want.data() + Resume,
                       std::min(Got.size() - At, Want.size() - Resume));
      printf(
          "verify: segment %zu: stream bytes %llu..%llu lost in flight at "
          "the cut, then %zu more bytes of it\n",
          s, static_cast<unsigned long long>(Seg.Offset + W),
          static_cast<unsigned long long>(Seg.Offset + Resume - 1), Length);
      for (size_t Back = 0; Back <= std::min<size_t>(Length, 16) && !Fits;
           ++Back) {
        Fits = NextFollows(At + Length - Back);
        Take = At + Length - Back - Pos;
      }
      At += Length;
      W = Resume + Length;
    }
    if (!Fits) {
      printf(
          "verify: segment %zu (stream %llu+%llu, may be cut short): its "
          "first %zu bytes are at capture offset %zu, but what follows "
          "them is not the next segment\n",
          s, static_cast<unsigned long long>(Seg.Offset),
          static_cast<unsigned long long>(Seg.Length), Same, Pos);
      Ok = false;
      break;
    }
    printf(
        "verify: segment %zu: %zu of %llu bytes (the feed was cut there; "
        "bytes %llu..%llu never arrived)\n",
        s, Take, static_cast<unsigned long long>(Seg.Length),
        static_cast<unsigned long long>(Seg.Offset + Take),
        static_cast<unsigned long long>(Seg.Offset + Seg.Length - 1));
    Pos += Take;
  }
  if (Ok && Pos != Got.size()) {
    printf(
        "verify: %zu bytes after the last segment, from capture offset "
        "%zu\n",
        Got.size() - Pos, Pos);
    Ok = false;
  }
  printf("verify: %s: %u numbered pieces + active file, %zu bytes\n",
         Ok ? "OK" : "FAIL", Pieces, Got.size());
  // For the scenario script: the total the capture must report.
  printf("captured bytes=%zu pieces=%u\n", Got.size(), Pieces);
  return Ok ? 0 : 1;
}

// The largest read of the capture: a piece closed by rotation held more
// than the split size less one read, or that read would have fitted.
constexpr uint64_t kCaptureReadSize = 32768;

// The number after " Key " in Line; false when it has none.
bool FieldAfter(const std::string& Line, const char* Key, long long& Out) {
  const std::string Pattern = std::string(" ") + Key + " ";
  const size_t At = Line.find(Pattern);
  if (At == std::string::npos) return false;
  const char* Start = Line.c_str() + At + Pattern.size();
  char* End = nullptr;
  errno = 0;
  Out = strtoll(Start, &End, 10);
  return errno == 0 && End != Start;
}

// Waits until the kernel's trace (the ext4 events ext4_da_write_end,
// ext4_write_end and ext4_sync_file_exit, copied from trace_pipe into
// TRACE) shows FILE synced after its last byte was written: the capture's
// sync of the active file once the modem fell quiet. Nothing else tells
// from outside that an fsync has returned.
int WaitSynced(int Argc, char** Argv) {
  if (Argc != 5) return 2;
  const char* TracePath = Argv[2];
  const char* File = Argv[3];
  const double Deadline =
      Now() + static_cast<double>(ArgU64(Argv[4], "timeout"));
  struct stat St = {};
  if (stat(File, &St) != 0) {
    perror("wait-synced: stat");
    return 1;
  }
  const long long Ino = static_cast<long long>(St.st_ino);
  const long long Size = St.st_size;
  FILE* Trace = fopen(TracePath, "r");
  if (Trace == nullptr) {
    perror("wait-synced: trace");
    return 1;
  }
  // Where the last write into the file ended, and whether a sync of it
  // returned after that write.
  long long WrittenTo = -1;
  bool SyncedAfter = false;
  long long Syncs = 0;
  std::string Partial;
  char Buf[4096];
  for (;;) {
    while (fgets(Buf, sizeof Buf, Trace) != nullptr) {
      Partial += Buf;
      // A line the trace reader has not finished copying yet.
      if (Partial.back() != '\n') continue;
      const std::string Line = Partial;
      Partial.clear();
      long long LineIno = 0;
      if (!FieldAfter(Line, "ino", LineIno) || LineIno != Ino) continue;
      long long Pos = 0, Copied = 0, Ret = 0;
      if ((Line.find(" ext4_da_write_end: ") != std::string::npos ||
           Line.find(" ext4_write_end: ") != std::string::npos) &&
          FieldAfter(Line, "pos", Pos) && FieldAfter(Line, "copied", Copied)) {
        WrittenTo = Pos + Copied;
        SyncedAfter = false;
      } else if (Line.find(" ext4_sync_file_exit: ") != std::string::npos &&
                 FieldAfter(Line, "ret", Ret) && Ret == 0) {
        ++Syncs;
        SyncedAfter = SyncedAfter || WrittenTo == Size;
      }
    }
    if (SyncedAfter) break;
    if (Now() > Deadline) {
      printf(
          "wait-synced: %s (inode %lld, %lld bytes) not synced after its "
          "last write within %s s (last write seen ends at %lld, %lld syncs "
          "of it seen)\n",
          File, Ino, Size, Argv[4], WrittenTo, Syncs);
      fclose(Trace);
      return 1;
    }
    clearerr(Trace);
    usleep(50000);
  }
  fclose(Trace);
  printf("wait-synced: %s (inode %lld) synced with all its %lld bytes\n", File,
         Ino, Size);
  return 0;
}

// Checks a capture after a power cut, on the next boot: numbered pieces
// 00..N-1 and the active file (which a cut between a rotation's rename and
// the new file's creation leaves missing) hold the stream from its start
// with nothing lost or wrong in between. Every piece announced before the
// cut (ANNOUNCED: their sizes, comma-separated, or "-") holds what it held
// when it was closed; every piece is as full as the split rule makes it;
// the stream up to SYNCED (where the last quiet-second sync seen before
// the cut left off) is there; no more than FED bytes are.
int CutCheck(int Argc, char** Argv) {
  if (Argc != 9) return 2;
  const std::string Dir = Argv[2];
  const std::string Name = Argv[3];
  const uint64_t Seed = ArgU64(Argv[4], "seed");
  const uint64_t Split = ArgU64(Argv[5], "split size");
  const uint64_t Synced = ArgU64(Argv[6], "synced offset");
  const uint64_t Fed = ArgU64(Argv[7], "bytes fed");
  std::vector<uint64_t> Announced;
  if (std::string(Argv[8]) != "-") {
    std::string List = Argv[8];
    size_t Pos = 0;
    while (Pos <= List.size()) {
      size_t Comma = List.find(',', Pos);
      if (Comma == std::string::npos) Comma = List.size();
      Announced.push_back(
          ArgU64(List.substr(Pos, Comma - Pos).c_str(), "piece size"));
      Pos = Comma + 1;
    }
  }
  const size_t Dot = Name.find('.');
  const std::string Base = Name.substr(0, Dot);
  const std::string Ext = Dot == std::string::npos ? "" : Name.substr(Dot);
  bool Ok = true;

  std::vector<std::string> Entries;
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) {
    printf("cut-check: cannot list %s\n", Dir.c_str());
    return 1;
  }
  while (const dirent* E = readdir(D)) {
    const std::string N = E->d_name;
    if (N != "." && N != "..") Entries.push_back(N);
  }
  closedir(D);
  auto Has = [&Entries](const std::string& N) {
    return std::find(Entries.begin(), Entries.end(), N) != Entries.end();
  };
  unsigned Pieces = 0;
  while (Has(NumberedName(Base, Ext, Pieces))) ++Pieces;
  for (const auto& N : Entries) {
    bool Known = N == Name;
    for (unsigned i = 0; i < Pieces && !Known; ++i) {
      Known = N == NumberedName(Base, Ext, i);
    }
    if (!Known) {
      printf("cut-check: unexpected file %s (a gap in the numbering?)\n",
             N.c_str());
      Ok = false;
    }
  }
  for (size_t i = Pieces; i < Announced.size(); ++i) {
    printf(
        "cut-check: piece %s was closed with %llu bytes before the cut "
        "and is gone\n",
        NumberedName(Base, Ext, static_cast<unsigned>(i)).c_str(),
        static_cast<unsigned long long>(Announced[i]));
    Ok = false;
  }

  std::vector<uint8_t> Got;
  for (unsigned i = 0; i < Pieces; ++i) {
    const std::string File = NumberedName(Base, Ext, i);
    const size_t Before = Got.size();
    if (!ReadFile(Dir + "/" + File, Got)) {
      printf("cut-check: cannot read %s\n", File.c_str());
      return 1;
    }
    const uint64_t Size = Got.size() - Before;
    if (i < Announced.size() && Size != Announced[i]) {
      printf(
          "cut-check: piece %s holds %llu bytes, %llu when it was closed "
          "before the cut\n",
          File.c_str(), static_cast<unsigned long long>(Size),
          static_cast<unsigned long long>(Announced[i]));
      Ok = false;
    }
    if (Size > Split || Size + kCaptureReadSize <= Split) {
      printf(
          "cut-check: piece %s holds %llu bytes: a piece closed by "
          "rotation holds more than %llu and at most %llu\n",
          File.c_str(), static_cast<unsigned long long>(Size),
          static_cast<unsigned long long>(Split - kCaptureReadSize),
          static_cast<unsigned long long>(Split));
      Ok = false;
    }
  }
  const size_t InPieces = Got.size();
  const bool ActiveThere = Has(Name);
  if (ActiveThere && !ReadFile(Dir + "/" + Name, Got)) {
    printf("cut-check: cannot read %s\n", Name.c_str());
    return 1;
  }
  const size_t InActive = Got.size() - InPieces;

  std::vector<uint8_t> Want(Got.size());
  StreamBytes(Seed, 0, Want.data(), Want.size());
  const size_t Same = CommonPrefix(Got.data(), Want.data(), Got.size());
  if (Same != Got.size()) {
    if (Same < InPieces) {
      printf(
          "cut-check: WRONG bytes from stream offset %zu on, in the "
          "pieces\n",
          Same);
    } else {
      printf(
          "cut-check: WRONG bytes from stream offset %zu on, offset %zu "
          "of %s\n",
          Same, Same - InPieces, Name.c_str());
    }
    Ok = false;
  }
  if (Got.size() < Synced) {
    printf(
        "cut-check: MISSING stream bytes %zu..%llu (%llu bytes): synced "
        "before the cut, but the pieces hold %zu bytes and %s %zu\n",
        Got.size(), static_cast<unsigned long long>(Synced - 1),
        static_cast<unsigned long long>(Synced - Got.size()), InPieces,
        Name.c_str(), InActive);
    Ok = false;
  }
  if (Got.size() > Fed) {
    printf("cut-check: %zu bytes, but only %llu were fed\n", Got.size(),
           static_cast<unsigned long long>(Fed));
    Ok = false;
  }
  printf(
      "cut-check: %s: %u pieces (%zu announced before the cut) with %zu "
      "bytes, %s %s%zu bytes; %zu in all, %llu synced before the cut\n",
      Ok ? "OK" : "FAIL", Pieces, Announced.size(), InPieces, Name.c_str(),
      ActiveThere ? "" : "missing, ", InActive, Got.size(),
      static_cast<unsigned long long>(Synced));
  printf("captured bytes=%zu pieces=%u active=%zu\n", Got.size(), Pieces,
         InActive);
  return Ok ? 0 : 1;
}

// Sets a cooked state on the open port Fd that differs from the capture's
// in every field; false if it does not stick.
bool SetDirty(int Fd) {
  termios T = {};
  if (tcgetattr(Fd, &T) != 0) return false;
  T.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL;
  T.c_oflag = OPOST | ONLCR;
  T.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  T.c_cflag = CS7 | PARENB | CSTOPB | HUPCL | CREAD | CLOCAL;
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  cfsetispeed(&T, B9600);
  cfsetospeed(&T, B9600);
  termios Back = {};
  return tcsetattr(Fd, TCSANOW, &T) == 0 && tcgetattr(Fd, &Back) == 0 &&
         Back.c_lflag == T.c_lflag && Back.c_cflag == T.c_cflag;
}

// Leaves the host port in that cooked state, so that reading the capture's
// settings back proves the capture set each field (the driver keeps a
// port's settings from one open to the next, and applies them to the
// device at open).
int TermiosDirty(int Argc, char** Argv) {
  if (Argc != 3) return 2;
  const int Fd = open(Argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) {
    perror("termios-dirty: open");
    return 1;
  }
  if (!SetDirty(Fd)) {
    perror("termios-dirty: the settings did not stick");
    return 1;
  }
  close(Fd);
  return 0;
}

// The same for a port that is coming back: waits for the node, opens it
// and takes the capture's own lock before the capture's next reopen
// attempt does, dirties the settings and lets go. Exit 3 when the capture
// had the port first (its lock refuses this helper).
int GrabDirty(int Argc, char** Argv) {
  if (Argc != 4) return 2;
  const double Deadline =
      Now() + static_cast<double>(ArgU64(Argv[3], "timeout"));
  int Fd = -1;
  while ((Fd = open(Argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0) {
    if (Now() > Deadline) {
      perror("grab-dirty: open");
      return 1;
    }
    usleep(2000);
  }
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    const int Err = errno;
    close(Fd);
    if (Err == EWOULDBLOCK) {
      printf("grab-dirty: the capture reopened the port first\n");
      return 3;
    }
    perror("grab-dirty: flock");
    return 1;
  }
  if (!SetDirty(Fd)) {
    perror("grab-dirty: the settings did not stick");
    return 1;
  }
  close(Fd);
  return 0;
}

// Reads the host port's settings through a second descriptor while the
// capture holds it open, and compares them with the raw settings the
// capture applies.
int TermiosCheck(int Argc, char** Argv) {
  if (Argc != 4) return 2;
  const uint64_t Rate = ArgU64(Argv[3], "speed");
  const speed_t Speed = SpeedCode(Rate);
  const int Fd = open(Argv[2], O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) {
    perror("termios-check: open");
    return 1;
  }
  termios T = {};
  if (tcgetattr(Fd, &T) != 0) {
    perror("termios-check: tcgetattr");
    return 1;
  }
  close(Fd);
  const tcflag_t SpeedBits = CBAUD | CBAUDEX | CIBAUD;
  const tcflag_t WantCflag = CS8 | CRTSCTS | CREAD | CLOCAL;
  bool Ok = true;
  auto Field = [&Ok](const char* Label, unsigned long Got, unsigned long Want) {
    const bool Same = Got == Want;
    printf("  %-7s 0%lo%s", Label, Got, Same ? "\n" : "");
    if (!Same) printf("   expected 0%lo\n", Want);
    Ok = Ok && Same;
  };
  printf("termios of %s:\n", Argv[2]);
  Field("iflag", T.c_iflag, 0);
  Field("oflag", T.c_oflag, 0);
  Field("lflag", T.c_lflag, 0);
  Field("cflag", T.c_cflag & ~SpeedBits, WantCflag);
  Field("ospeed", cfgetospeed(&T), Speed);
  Field("ispeed", cfgetispeed(&T), Speed);
  Field("VMIN", T.c_cc[VMIN], 0);
  Field("VTIME", T.c_cc[VTIME], 1);
  printf(
      "termios: %s (raw, CS8|CRTSCTS|CREAD|CLOCAL, %llu baud, VMIN 0, "
      "VTIME 1)\n",
      Ok ? "OK" : "FAIL", static_cast<unsigned long long>(Rate));
  return Ok ? 0 : 1;
}

uint64_t DirBytes(const std::string& Dir, std::string* Listing) {
  uint64_t Sum = 0;
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) return 0;
  while (const dirent* E = readdir(D)) {
    struct stat St = {};
    const std::string Path = Dir + "/" + E->d_name;
    if (stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
    Sum += static_cast<uint64_t>(St.st_size);
    if (Listing != nullptr) {
      *Listing += "  " + std::string(E->d_name) + " " +
                  std::to_string(St.st_size) + "\n";
    }
  }
  closedir(D);
  return Sum;
}

// Waits until the files in DIR hold TOTAL bytes together (or, with
// --at-least, TOTAL or more): the capture has taken and written out
// everything fed so far.
int WaitSize(int Argc, char** Argv) {
  if (Argc != 5 && Argc != 6) return 2;
  const bool AtLeast = Argc == 6 && std::string(Argv[5]) == "--at-least";
  if (Argc == 6 && !AtLeast) return 2;
  const std::string Dir = Argv[2];
  const uint64_t Total = ArgU64(Argv[3], "total");
  const double Deadline =
      Now() + static_cast<double>(ArgU64(Argv[4], "timeout"));
  uint64_t Have = 0;
  while ((Have = DirBytes(Dir, nullptr)) < Total && Now() < Deadline) {
    usleep(50000);
  }
  if (Have == Total || (AtLeast && Have > Total)) return 0;
  std::string Listing;
  DirBytes(Dir, &Listing);
  printf("wait-size: %s holds %llu bytes, %llu expected%s:\n%s", Dir.c_str(),
         static_cast<unsigned long long>(Have),
         static_cast<unsigned long long>(Total),
         Have < Total ? " (gave up waiting)" : "", Listing.c_str());
  return 1;
}

int Size(int Argc, char** Argv) {
  if (Argc != 3) return 2;
  printf("%llu\n", static_cast<unsigned long long>(DirBytes(Argv[2], nullptr)));
  return 0;
}

// Holds the host port open with CLOCAL cleared and reports whether the
// port hangs up (the scenario script meanwhile opens and closes the modem's
// end). Shows that the far side's close is a hang-up the capture must be
// immune to, which is what its CLOCAL is for.
int HangUpProbe(int Argc, char** Argv) {
  if (Argc != 4) return 2;
  const double Deadline =
      Now() + static_cast<double>(ArgU64(Argv[3], "timeout"));
  const int Fd = open(Argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) {
    perror("hangup-probe: open");
    return 1;
  }
  termios T = {};
  if (tcgetattr(Fd, &T) != 0) {
    perror("hangup-probe: tcgetattr");
    return 1;
  }
  cfmakeraw(&T);
  T.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  T.c_cflag |= CREAD;
  if (tcsetattr(Fd, TCSANOW, &T) != 0) {
    perror("hangup-probe: tcsetattr");
    return 1;
  }
  printf("probe ready\n");
  uint8_t Buf[4096];
  while (Now() < Deadline) {
    pollfd P = {Fd, POLLIN, 0};
    (void)poll(&P, 1, 100);
    const ssize_t N = read(Fd, Buf, sizeof Buf);
    const int Err = errno;
    if (N == 0 || (N < 0 && Err != EAGAIN && Err != EINTR)) {
      printf("probe: hung up (read %s, poll revents 0x%x)\n",
             N == 0 ? "returned 0" : strerror(Err), P.revents);
      close(Fd);
      return 0;
    }
  }
  printf("probe: no hang-up\n");
  close(Fd);
  return 1;
}

unsigned CountLines(const char* Path, const std::string& Text) {
  FILE* F = fopen(Path, "r");
  if (F == nullptr) return 0;
  char Line[1024];
  unsigned N = 0;
  while (fgets(Line, sizeof Line, F) != nullptr) {
    if (strstr(Line, Text.c_str()) != nullptr) ++N;
  }
  fclose(F);
  return N;
}

// Waits until FILE has COUNT lines containing TEXT (a console line of the
// capture); more than COUNT is a failure too.
int WaitLine(int Argc, char** Argv) {
  if (Argc != 6) return 2;
  const std::string Text = Argv[3];
  const uint64_t Count = ArgU64(Argv[4], "count");
  const double Deadline =
      Now() + static_cast<double>(ArgU64(Argv[5], "timeout"));
  unsigned Have = 0;
  while ((Have = CountLines(Argv[2], Text)) < Count && Now() < Deadline) {
    usleep(50000);
  }
  if (Have == Count) return 0;
  printf("wait-line: %u lines with \"%s\" in %s, %llu expected\n", Have,
         Text.c_str(), Argv[2], static_cast<unsigned long long>(Count));
  return 1;
}

// Writes stream bytes to standard output, to look at a capture by hand.
int Stream(int Argc, char** Argv) {
  if (Argc != 5) return 2;
  const uint64_t Seed = ArgU64(Argv[2], "seed");
  uint64_t Offset = ArgU64(Argv[3], "offset");
  uint64_t Left = ArgU64(Argv[4], "count");
  std::vector<uint8_t> Buf(65536);
  while (Left > 0) {
    const size_t Len =
        static_cast<size_t>(std::min<uint64_t>(Left, Buf.size()));
    StreamBytes(Seed, Offset, Buf.data(), Len);
    if (fwrite(Buf.data(), 1, Len, stdout) != Len) return 1;
    Offset += Len;
    Left -= Len;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

// A stream of frames of varied sizes, flags and escapes among their bytes,
// at least Bytes long, into File.
int Frames(int Argc, char** Argv) {
  if (Argc < 5) return 2;
  const uint64_t Bytes = ArgU64(Argv[3], "bytes");
  const auto Seed = static_cast<unsigned>(ArgU64(Argv[4], "seed"));
  const hdlc::Bytes Stream =
      hdlc::Stream(static_cast<size_t>(Bytes), 4000, Seed);
  FILE* F = fopen(Argv[2], "wb");
  if (F == nullptr) return 1;
  const bool Ok = fwrite(Stream.data(), 1, Stream.size(), F) == Stream.size();
  return fclose(F) == 0 && Ok ? 0 : 1;
}

// Writes the bytes of File into the gadget's tty, as the modem would.
int FeedFile(int Argc, char** Argv) {
  if (Argc < 4) return 2;
  std::vector<uint8_t> Data;
  if (!ReadFile(Argv[3], Data)) return 1;
  const int Fd = OpenGadget(Argv[2]);
  if (Fd < 0) return 1;
  StartWatchdog();
  size_t At = 0;
  while (At < Data.size()) {
    const size_t Len = std::min<size_t>(Data.size() - At, 4096);
    const ssize_t Done = write(Fd, Data.data() + At, Len);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) {
      fprintf(stderr, "feed-file: write: %s\n", strerror(errno));
      close(Fd);
      return 1;
    }
    At += static_cast<size_t>(Done);
  }
  (void)tcdrain(Fd);
  close(Fd);
  return 0;
}

// A capture made with -frame hdlc: its pieces in order, then the active
// file, are File; every closed piece ends with a flag and holds whole
// frames only; the console's totals are the frames of File.
int FramesCheck(int Argc, char** Argv) {
  if (Argc < 6) return 2;
  const std::string Dir = Argv[2];
  const std::string Name = Argv[3];
  std::vector<uint8_t> Fed;
  std::vector<uint8_t> Console;
  if (!ReadFile(Argv[4], Fed) || !ReadFile(Argv[5], Console)) return 1;
  const size_t Dot = Name.find('.');
  const std::string Front = Name.substr(0, Dot);
  const std::string Ext = Dot == std::string::npos ? "" : Name.substr(Dot);
  std::vector<uint8_t> Joined;
  int Pieces = 0;
  bool Ok = true;
  for (;; ++Pieces) {
    char Piece[64];
    snprintf(Piece, sizeof Piece, "_%02d", Pieces);
    std::vector<uint8_t> Bytes;
    if (!ReadFile(Dir + "/" + Front + Piece + Ext, Bytes)) break;
    // Only the first piece begins with the capture's lead-in.
    const hdlc::Counts Alone = hdlc::Count(Bytes, Pieces > 0);
    if (Bytes.empty() || Bytes.back() != 0x7E || Alone.bad != 0) {
      printf("frames-check: piece %d does not hold whole frames only\n",
             Pieces);
      Ok = false;
    }
    Joined.insert(Joined.end(), Bytes.begin(), Bytes.end());
  }
  std::vector<uint8_t> Active;
  if (!ReadFile(Dir + "/" + Name, Active)) return 1;
  Joined.insert(Joined.end(), Active.begin(), Active.end());
  if (Joined != Fed) {
    printf("frames-check: the pieces are not the stream fed (%zu of %zu)\n",
           Joined.size(), Fed.size());
    Ok = false;
  }
  const hdlc::Counts Want = hdlc::Count(Fed);
  char Totals[128];
  snprintf(Totals, sizeof Totals,
           "Frames: %llu passed their check, %llu failed, %llu bytes of "
           "lead-in \n",
           static_cast<unsigned long long>(Want.good),
           static_cast<unsigned long long>(Want.bad),
           static_cast<unsigned long long>(Want.lead_in));
  const std::string Text(Console.begin(), Console.end());
  if (Text.find(Totals) == std::string::npos) {
    printf("frames-check: the console lacks \"%s\"\n", Totals);
    Ok = false;
  }
  printf("frames=%llu bad_frames=%llu pieces=%d\n",
         static_cast<unsigned long long>(Want.good),
         static_cast<unsigned long long>(Want.bad), Pieces);
  return Ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string Cmd = argc > 1 ? argv[1] : "";
  int Rc = 2;
  if (Cmd == "feed")
    Rc = Feed(argc, argv);
  else if (Cmd == "read")
    Rc = Read(argc, argv);
  else if (Cmd == "verify")
    Rc = Verify(argc, argv);
  else if (Cmd == "termios-dirty")
    Rc = TermiosDirty(argc, argv);
  else if (Cmd == "termios-check")
    Rc = TermiosCheck(argc, argv);
  else if (Cmd == "wait-size")
    Rc = WaitSize(argc, argv);
  else if (Cmd == "wait-line")
    Rc = WaitLine(argc, argv);
  else if (Cmd == "stream")
    Rc = Stream(argc, argv);
  else if (Cmd == "grab-dirty")
    Rc = GrabDirty(argc, argv);
  else if (Cmd == "size")
    Rc = Size(argc, argv);
  else if (Cmd == "hangup-probe")
    Rc = HangUpProbe(argc, argv);
  else if (Cmd == "wait-synced")
    Rc = WaitSynced(argc, argv);
  else if (Cmd == "cut-check")
    Rc = CutCheck(argc, argv);
  else if (Cmd == "frames")
    Rc = Frames(argc, argv);
  else if (Cmd == "feed-file")
    Rc = FeedFile(argc, argv);
  else if (Cmd == "frames-check")
    Rc = FramesCheck(argc, argv);
  if (Rc == 2) fprintf(stderr, "vm_helper: bad arguments (see the source)\n");
  return Rc;
}
