// The live tap (-tap): the captured stream offered to clients of a Unix
// socket while it is written to the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diagtap.h"
#include "runevents.h"

// Most clients at once, and how far (in bytes not yet taken) a client may
// fall behind before it is dropped.
constexpr int kMaxTapClients = 8;
constexpr size_t kTapQueueBytes = size_t{4} << 20;
// While data flows, a client's bytes are sent once this many have gathered
// (or before the capture waits for the port).
constexpr size_t kTapBatchBytes = size_t{64} << 10;
// At the end, how long the clients together are given to take what waits
// for them, as the console is.
constexpr long long kTapFinishMs = 2000;

// Owns the listening socket and its clients. Each client gets the bytes
// written to the log from its connect on (with frame counting, from the
// next frame's start), through non-blocking sends: what its socket does
// not take at once waits in the client's own queue, and a client whose
// queue would pass kTapQueueBytes is dropped, so the capture never waits
// for one. Bytes a client sends are read and thrown away. Without -tap
// every call does nothing.
class Tap {
 public:
  // Options must live as long as the tap.
  explicit Tap(const Settings& Options);
  // Closes the clients and removes the socket it made.
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Before the port is opened: makes the socket, replacing one that an
  // earlier run left with nobody listening; false, with its message, when
  // something else is in the way or the socket cannot be made.
  bool Open();
  // After each chunk is recorded: once in so many chunks (the first one
  // among them) what Poll does, then the chunk to every client.
  void Send(const unsigned char* Bytes, size_t n, RunEvents& Events);
  // Before the capture waits for the port: what the queues hold goes out,
  // so that a quiet port holds back no byte from a client.
  void SendWaiting(RunEvents& Events);
  // While the port is quiet, and while data flows now and then: takes new
  // clients, sends what waits in the queues, throws away what clients
  // sent and lets go of those that left.
  void Poll(RunEvents& Events);
  // The port went away: with frame counting, what it says first after its
  // return is lead-in, which no client gets as a frame's start. A client
  // at a frame's start now, or that connects before the return, begins
  // after the next flag; one within a frame gets the lead-in as the rest
  // of the frame the loss cut short, which fails there as it does in the
  // capture's count.
  void PortLost();
  // At the end of the capture: what waits for each client is sent within
  // kTapFinishMs, then every client is let go, told as "closed" with what
  // it could not be sent.
  void Finish(RunEvents& Events);
  int Clients() const { return Count_; }

 private:
  struct Client {
    int Fd = -1;
    int Number = 0;
    uint64_t Sent = 0;
    // Waiting for the next frame's start before its first byte.
    bool Waiting = false;
    // It shut its side for writing: nothing more to read from it.
    bool ReadEnded = false;
    // A ring of kTapQueueBytes, allocated while the client is connected.
    unsigned char* Queue = nullptr;
    size_t Head = 0;
    size_t Length = 0;
    // The part of the chunk that did not fit when it was dropped.
    size_t Overflow = 0;
  };

  void Accept(RunEvents& Events);
  // Sends what the client's queue holds; false when the client is gone.
  static bool Flush(Client& Each);
  // Hands Bytes to the client's socket, then its queue; false when the
  // client is gone (Dropped set when it fell too far behind).
  static bool Offer(Client& Each, const unsigned char* Bytes, size_t n,
                    bool& Dropped);
  // Lets go of a client, told as What.
  void Release(Client& Each, const char* What, RunEvents& Events);
  // Tells a refused client (the most are connected, it came too often, or
  // no queue could be had) at once when no refusal was told in the last
  // second, else counts it for TellRefusedCount.
  enum class Refusal { kFull, kNoMemory, kTooOften };
  void TellRefused(Refusal Why);
  // Tells how many refusals were counted, once a second has passed since
  // the last told.
  void TellRefusedCount();
  // Records a refused client, or counts it for RecordRefusedCount.
  void RecordRefused(RunEvents& Events);
  // Records the refusals counted, once a second has passed since the last
  // record (or at once, with AtOnce).
  void RecordRefusedCount(RunEvents& Events, bool AtOnce);

  const Settings& Options_;
  int Listener_ = -1;
  // The socket this run made, to remove only that one at the end.
  dev_t Dev_ = 0;
  ino_t Ino_ = 0;
  Client Clients_[kMaxTapClients];
  // Refusals told once a second at most: the first at once, those within
  // a second of the last telling counted and told together later.
  struct Throttle {
    static constexpr long long kEveryMs = 1000;
    long long ToldMs = 0;
    bool Told = false;
    uint64_t Untold = 0;
    // Whether what is untold is to be told at Now (at once with Force).
    bool Due(long long Now, bool Force) const {
      return Untold > 0 && (Force || !Told || Now - ToldMs >= kEveryMs);
    }
    // Takes what is untold, as told at Now.
    uint64_t Take(long long Now) {
      const uint64_t Count = Untold;
      Untold = 0;
      Told = true;
      ToldMs = Now;
      return Count;
    }
  };
  // A client that connects again and again is refused in a line a second
  // at most, and in a record of the run's a second at most.
  Throttle RefusalLines_;
  Throttle RefusalRecords_;
  // Clients taken in the second that began at AcceptWindowMs_: a client
  // connecting again and again is refused past kMaxTapClients a second,
  // so that it cannot grow the journal at will.
  long long AcceptWindowMs_ = 0;
  int AcceptedInWindow_ = 0;
  int Count_ = 0;
  int NextNumber_ = 1;
  // The last byte sent ended a frame: a client that connects now starts at
  // a frame's start. Not before the first byte, which begins the lead-in.
  bool AtFrameStart_ = false;
  // The first chunk polls first.
  int ChunksToPoll_ = 1;
};
