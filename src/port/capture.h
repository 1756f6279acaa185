// The capture of one run: the port read into the log until a stop.
#pragma once

#include <sys/types.h>

#include "diagtap.h"
#include "folder/owner.h"
#include "frames.h"
#include "runevents.h"
#include "tap.h"

// How a capture ended: stopped as asked, at the received-bytes limit, by a
// failure of the log that lost data, or at the free-space floor with no
// piece left to remove.
enum class CaptureEnd { kStopped, kLimit, kLogFailed, kDiskFull };

// Owns the port from its first open to the end; what it reads goes to the
// folder's owner, what happens on the way to the run's events.
class Capture {
 public:
  // Port is open, configured and claimed; the log is claimed and numbered.
  // Live is the tap the captured bytes go to once recorded, Files the
  // folder's owner that records them.
  Capture(const Settings& Options, RunEvents& Events, int Port, Tap& Live,
          Folder& Files);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The capture loop, into the read buffer of kReadBufSize bytes.
  CaptureEnd Run(unsigned char* ReadDataBuf);
  // The port, or -1 when the run stopped while it was gone.
  int Port() const { return Port_; }
  // The device the port's path led to when it was last opened.
  const PortIdentity& Identity() const { return Identity_; }
  void ClosePort();

 private:
  void TickProgress();
  // The frame counts to the reporters, and a console line when frames
  // failed, at most once a second.
  void TellFrames();
  void AfterWait();
  bool MayReturn(dev_t& Refused);
  // How a wait for a lost port ended: the port is back, a stop request
  // came first, or a piece closed during the wait failed the log.
  enum class PortReturn { kBack, kStopped, kLogFailed };
  // Lets go of the lost port and opens it again once it is back.
  PortReturn AwaitPortReturn();

  RunEvents& Events_;
  Tap& Live_;
  int Port_;
  // The device the port's path led to when it was last opened.
  PortIdentity Identity_;
  Folder& Files_;
  // With -frame: what the log is written counts its frames here.
  bool CountFrames_;
  FrameScanner Frames_;
  FrameCounts Told_;
  uint64_t SaidBad_ = 0;
  long long SaidAtMs_ = -1;
};
