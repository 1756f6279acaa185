// The live tap (-tap): the listening Unix socket this run makes, its
// clients and the queue each client's bytes wait in.
// The queues are the one allocation past the read buffer, and a bounded
// one: kTapQueueBytes per client, taken when it connects and given back
// when it goes, at most kMaxTapClients at once, none without -tap. A
// queue of its own per client keeps a slow client from holding up the
// capture or the others; its pages are touched only when that client falls
// behind.
#include "tap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "pathwalk.h"
#include "runevents.h"
#include "shown.h"

namespace {

// While data flows, new clients are taken and queues sent once in this
// many chunks; a quiet port polls at each wait.
constexpr int kChunksPerPoll = 32;
// What a client sends is thrown away a buffer at a time, a few buffers a
// poll, so that a client that floods the socket costs the capture little.
constexpr size_t kDiscardSize = 4096;
constexpr int kDiscardReads = 4;

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// Clients are taken at most kMaxTapClients in this long.
constexpr long long kAcceptWindowMs = 1000;

bool WouldBlock(int Errno) { return Errno == EAGAIN || Errno == EWOULDBLOCK; }

// Whether the socket's folder, walked as the log's is, is one where no
// other user can move the socket, or a folder on its way, aside and listen
// in its place: told when not.
bool FolderIsSafe(const char* Path) {
  char Directory[kPathSize];
  DirectoryOf(Path, Directory);
  int Folder = -1;
  int Error = 0;
  char Controlled[kPathSize] = "";
  const NamedOpen Opened =
      OpenDirectoryNamed(Directory, Path, &Folder, &Error, &Controlled);
  if (Opened == NamedOpen::kRefused) return false;
  // A folder that cannot be opened is told by the bind.
  if (Opened != NamedOpen::kOpened) return true;
  struct stat Node = {};
  const bool Own = fstat(Folder, &Node) == 0 && !OthersControl(Folder, Node);
  (void)close(Folder);
  if (Controlled[0] == '\0') return true;
  if (!Own) {
    printf("Tap socket %s is in a folder another user can write \n",
           Shown(Path).Text);
  } else {
    printf("Tap socket %s is under %s, a folder another user can write \n",
           Shown(Path).Text, Shown(Controlled).Text);
  }
  return false;
}

}  // namespace

Tap::Tap(const Settings& Options) : Options_(Options) {}

Tap::~Tap() {
  for (Client& Each : Clients_) {
    if (Each.Fd >= 0) (void)close(Each.Fd);
    free(Each.Queue);
    Each = Client();
  }
  Count_ = 0;
  if (Listener_ < 0) return;
  (void)close(Listener_);
  Listener_ = -1;
  // Only the socket this run made: another run may have replaced it since.
  struct stat Node = {};
  if (lstat(Options_.TapPath, &Node) == 0 && S_ISSOCK(Node.st_mode) &&
      Node.st_dev == Dev_ && Node.st_ino == Ino_) {
    (void)unlink(Options_.TapPath);
  }
}

bool Tap::Open() {
  const char* Path = Options_.TapPath;
  if (Path[0] == '\0') return true;
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  if (!CopyBounded(Address.sun_path, Path)) {
    printf("Incorrect path setting: %s \n", Shown(Path).Text);
    return false;
  }
  const auto* Named = reinterpret_cast<const sockaddr*>(&Address);
  if (!FolderIsSafe(Path)) return false;
  struct stat Node = {};
  if (lstat(Path, &Node) == 0) {
    if (!S_ISSOCK(Node.st_mode)) {
      printf("Tap socket %s is in the way: not a socket \n", Shown(Path).Text);
      return false;
    }
    // A socket nobody listens on is what an earlier run left behind; one
    // that takes a connection (or whose queue is full) is in use.
    const int Probe =
        socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Probe < 0) {
      const int SocketErrno = errno;
      printf("Failed to open tap socket: %s: %s \n", Shown(Path).Text,
             strerror(SocketErrno));
      return false;
    }
    const int Connected = connect(Probe, Named, sizeof(Address));
    const int ConnectErrno = errno;
    (void)close(Probe);
    if (Connected == 0 || WouldBlock(ConnectErrno)) {
      printf("Tap socket %s is in use by another program \n", Shown(Path).Text);
      return false;
    }
    if (ConnectErrno != ECONNREFUSED) {
      printf("Failed to open tap socket: %s: %s \n", Shown(Path).Text,
             strerror(ConnectErrno));
      return false;
    }
    (void)unlink(Path);
  }
  Listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int Failed = Listener_ < 0 ? errno : 0;
  if (Failed == 0) {
    // The socket file takes its mode from the umask at bind: 0660, so that
    // the group may connect whatever the user's umask (022 would make it
    // 0640), with no moment where it is open to others.
    const mode_t Mask = umask(0117);
    if (bind(Listener_, Named, sizeof(Address)) != 0) Failed = errno;
    (void)umask(Mask);
  }
  if (Failed == 0 && listen(Listener_, kMaxTapClients) != 0) Failed = errno;
  if (Failed == 0 && lstat(Path, &Node) != 0) Failed = errno;
  if (Failed != 0) {
    printf("Failed to open tap socket: %s: %s \n", Shown(Path).Text,
           strerror(Failed));
    if (Listener_ >= 0) (void)close(Listener_);
    Listener_ = -1;
    return false;
  }
  Dev_ = Node.st_dev;
  Ino_ = Node.st_ino;
  return true;
}

void Tap::Release(Client& Each, const char* What, RunEvents& Events) {
  (void)close(Each.Fd);
  free(Each.Queue);
  const int Number = Each.Number;
  const uint64_t Sent = Each.Sent;
  const uint64_t Unsent = uint64_t{Each.Length} + Each.Overflow;
  Each = Client();
  --Count_;
  if (strcmp(What, "left") == 0) {
    printf("Tap client %d left after %llu bytes \n", Number,
           static_cast<unsigned long long>(Sent));
  } else if (strcmp(What, "dropped") == 0) {
    printf(
        "Tap client %d dropped after %llu bytes: more than %zu MiB behind \n",
        Number, static_cast<unsigned long long>(Sent), kTapQueueBytes >> 20);
  } else if (Unsent > 0) {
    printf("Tap client %d closed after %llu bytes, %llu bytes not sent \n",
           Number, static_cast<unsigned long long>(Sent),
           static_cast<unsigned long long>(Unsent));
  }
  (void)fflush(stdout);
  Events.TapClient(What, Number, Sent, Unsent, Count_);
}

void Tap::Accept(RunEvents& Events) {
  for (;;) {
    const int Fd =
        accept4(Listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Fd < 0) {
      const int AcceptErrno = errno;
      // A client that gave up before it was taken is no reason to stop.
      if (AcceptErrno == EINTR || AcceptErrno == ECONNABORTED) continue;
      return;
    }
    Client* Free = nullptr;
    for (Client& Each : Clients_) {
      if (Each.Fd < 0) {
        Free = &Each;
        break;
      }
    }
    // A refused client gets no number: 0 in its record.
    if (Free == nullptr) {
      (void)close(Fd);
      TellRefused(Refusal::kFull);
      RecordRefused(Events);
      continue;
    }
    const long long Now = MonotonicMs();
    if (Now - AcceptWindowMs_ >= kAcceptWindowMs) {
      AcceptWindowMs_ = Now;
      AcceptedInWindow_ = 0;
    }
    if (AcceptedInWindow_ >= kMaxTapClients) {
      (void)close(Fd);
      TellRefused(Refusal::kTooOften);
      RecordRefused(Events);
      continue;
    }
    auto* Queue = static_cast<unsigned char*>(malloc(kTapQueueBytes));
    if (Queue == nullptr) {
      (void)close(Fd);
      TellRefused(Refusal::kNoMemory);
      RecordRefused(Events);
      continue;
    }
    ++AcceptedInWindow_;
    Free->Fd = Fd;
    Free->Number = NextNumber_++;
    Free->Waiting = Options_.CountFrames && !AtFrameStart_;
    Free->Queue = Queue;
    ++Count_;
    printf("Tap client %d connected \n", Free->Number);
    (void)fflush(stdout);
    Events.TapClient("connected", Free->Number, 0, 0, Count_);
  }
}

void Tap::TellRefused(Refusal Why) {
  const long long Now = MonotonicMs();
  ++RefusalLines_.Untold;
  // Alone since the last line: told with its reason.
  if (RefusalLines_.Untold == 1 && RefusalLines_.Due(Now, false)) {
    if (Why == Refusal::kFull) {
      printf("Tap client refused: %d clients already \n", kMaxTapClients);
    } else if (Why == Refusal::kTooOften) {
      printf("Tap client refused: more than %d connections a second \n",
             kMaxTapClients);
    } else {
      printf("Tap client refused: %s \n", strerror(ENOMEM));
    }
    (void)fflush(stdout);
    (void)RefusalLines_.Take(Now);
    return;
  }
  TellRefusedCount();
}

void Tap::TellRefusedCount() {
  const long long Now = MonotonicMs();
  if (!RefusalLines_.Due(Now, false)) return;
  printf("Tap clients refused: %llu more \n",
         static_cast<unsigned long long>(RefusalLines_.Take(Now)));
  (void)fflush(stdout);
}

void Tap::RecordRefused(RunEvents& Events) {
  ++RefusalRecords_.Untold;
  RecordRefusedCount(Events, false);
}

void Tap::RecordRefusedCount(RunEvents& Events, bool AtOnce) {
  const long long Now = MonotonicMs();
  if (!RefusalRecords_.Due(Now, AtOnce)) return;
  Events.TapRefused(RefusalRecords_.Take(Now), Count_);
}

bool Tap::Flush(Client& Each) {
  while (Each.Length > 0) {
    const size_t Run = Each.Length < kTapQueueBytes - Each.Head
                           ? Each.Length
                           : kTapQueueBytes - Each.Head;
    const ssize_t Sent = send(Each.Fd, Each.Queue + Each.Head, Run, kSendFlags);
    if (Sent < 0) {
      const int SendErrno = errno;
      if (SendErrno == EINTR) continue;
      return WouldBlock(SendErrno);
    }
    const auto Taken = static_cast<size_t>(Sent);
    Each.Head = (Each.Head + Taken) % kTapQueueBytes;
    Each.Length -= Taken;
    Each.Sent += Taken;
  }
  Each.Head = 0;
  return true;
}

bool Tap::Offer(Client& Each, const unsigned char* Bytes, size_t n,
                bool& Dropped) {
  size_t Done = 0;
  // A chunk as large as a batch goes straight to the socket while nothing
  // waits before it.
  while (Each.Length == 0 && n - Done >= kTapBatchBytes) {
    const ssize_t Sent = send(Each.Fd, Bytes + Done, n - Done, kSendFlags);
    if (Sent < 0) {
      const int SendErrno = errno;
      if (SendErrno == EINTR) continue;
      if (WouldBlock(SendErrno)) break;
      return false;
    }
    Done += static_cast<size_t>(Sent);
    Each.Sent += static_cast<size_t>(Sent);
  }
  const size_t Rest = n - Done;
  if (Rest == 0) return true;
  if (Rest > kTapQueueBytes - Each.Length) {
    Each.Overflow = Rest;
    Dropped = true;
    return false;
  }
  const size_t Tail = (Each.Head + Each.Length) % kTapQueueBytes;
  const size_t First =
      Rest < kTapQueueBytes - Tail ? Rest : kTapQueueBytes - Tail;
  memcpy(Each.Queue + Tail, Bytes + Done, First);
  memcpy(Each.Queue, Bytes + Done + First, Rest - First);
  Each.Length += Rest;
  // Small chunks gather into one send: a call, and a wake-up of the
  // client, per batch instead of per read. What is left goes before the
  // capture waits for the port.
  return Each.Length < kTapBatchBytes || Flush(Each);
}

void Tap::Send(const unsigned char* Bytes, size_t n, RunEvents& Events) {
  if (Listener_ < 0 || n == 0) return;
  // Clients are taken before the chunk goes out: one that connected while
  // the capture waited for the port, or before its first read, gets that
  // read.
  if (--ChunksToPoll_ <= 0) {
    ChunksToPoll_ = kChunksPerPoll;
    Poll(Events);
  }
  for (Client& Each : Clients_) {
    if (Each.Fd < 0) continue;
    const unsigned char* From = Bytes;
    size_t Count = n;
    if (Each.Waiting) {
      const void* Flag = memchr(Bytes, kFrameFlag, n);
      if (Flag == nullptr) continue;
      From = static_cast<const unsigned char*>(Flag) + 1;
      Count = n - static_cast<size_t>(From - Bytes);
      Each.Waiting = false;
      if (Count == 0) continue;
    }
    bool Dropped = false;
    if (!Offer(Each, From, Count, Dropped)) {
      Release(Each, Dropped ? "dropped" : "left", Events);
    }
  }
  AtFrameStart_ = Bytes[n - 1] == kFrameFlag;
}

void Tap::SendWaiting(RunEvents& Events) {
  for (Client& Each : Clients_) {
    if (Each.Fd >= 0 && Each.Length > 0 && !Flush(Each)) {
      Release(Each, "left", Events);
    }
  }
}

void Tap::Poll(RunEvents& Events) {
  if (Listener_ < 0) return;
  TellRefusedCount();
  RecordRefusedCount(Events, false);
  pollfd Entries[kMaxTapClients + 1] = {};
  Entries[0] = {Listener_, POLLIN, 0};
  for (int Index = 0; Index < kMaxTapClients; ++Index) {
    Entries[Index + 1] = {Clients_[Index].Fd, POLLIN, 0};
  }
  // A negative descriptor is skipped by poll.
  const bool Ready = poll(Entries, kMaxTapClients + 1, 0) > 0;
  for (int Index = 0; Ready && Index < kMaxTapClients; ++Index) {
    Client& Each = Clients_[Index];
    const short Seen = Entries[Index + 1].revents;
    if (Each.Fd < 0 || Seen == 0) continue;
    bool Gone = (Seen & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    for (int Reads = 0; !Gone && !Each.ReadEnded && Reads < kDiscardReads;
         ++Reads) {
      unsigned char Ignored[kDiscardSize];
      const ssize_t Got = recv(Each.Fd, Ignored, sizeof Ignored, MSG_DONTWAIT);
      if (Got > 0) continue;
      const int RecvErrno = errno;
      if (Got == 0) {
        // Shut for writing only: it may still read.
        Each.ReadEnded = true;
      } else if (RecvErrno != EINTR) {
        Gone = !WouldBlock(RecvErrno);
        break;
      }
    }
    if (Gone) Release(Each, "left", Events);
  }
  // What waits is sent at each poll, whether or not the port brought more.
  SendWaiting(Events);
  if (Ready && (Entries[0].revents & POLLIN) != 0) Accept(Events);
}

void Tap::PortLost() {
  if (!Options_.CountFrames) return;
  for (Client& Each : Clients_) {
    if (Each.Fd >= 0 && AtFrameStart_) Each.Waiting = true;
  }
  AtFrameStart_ = false;
}

void Tap::Finish(RunEvents& Events) {
  // A client that is behind gets the stream's tail before its end, within
  // a bounded wait: a client that takes nothing cannot hold up the end.
  const long long Deadline = MonotonicMs() + kTapFinishMs;
  for (;;) {
    pollfd Entries[kMaxTapClients] = {};
    nfds_t Behind = 0;
    for (Client& Each : Clients_) {
      if (Each.Fd < 0 || Each.Length == 0) continue;
      if (!Flush(Each)) {
        Release(Each, "left", Events);
      } else if (Each.Length > 0) {
        Entries[Behind++] = {Each.Fd, POLLOUT, 0};
      }
    }
    const long long Left = Deadline - MonotonicMs();
    if (Behind == 0 || Left <= 0) break;
    (void)poll(Entries, Behind, static_cast<int>(Left));
  }
  for (Client& Each : Clients_) {
    if (Each.Fd >= 0) Release(Each, "closed", Events);
  }
  RecordRefusedCount(Events, true);
}
