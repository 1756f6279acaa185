// What a capture's events carry, and the events several features tell of:
// the capture hands RunEvents to the features that act and delivers what
// they report to those that tell it.
#pragma once

#include <limits.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "diagtap.h"
#include "frames.h"

// Links followed from the port's name to the device, as the kernel allows.
constexpr int kMaxLinkHops = 8;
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
// The same device: its number, its node's filesystem and its stable name.
inline bool SameDevice(const PortIdentity& Was, const PortIdentity& Now) {
  return Was.Device == Now.Device && Was.Filesystem == Now.Filesystem &&
         strcmp(Was.ById, Now.ById) == 0;
}

// The port's line-error counters as the driver reports them (TIOCGICOUNT).
struct LineErrors {
  bool Known;
  long Overrun, BufOverrun, Frame, Parity, Brk;
};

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
