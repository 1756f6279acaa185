// The status line of one capture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"
#include "diagtap.h"
#include "frames.h"
#include "runevents.h"

// How the capture is going, kept on one line of standard error redrawn in
// place while that is a terminal, and printed once on SIGUSR1 wherever
// standard error goes. It makes room for the console's lines, and leaves
// the screen as it would be without it.
class StatusLine final : public RunEvents, public ConsoleNeighbour {
 public:
  StatusLine() = default;
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // At the start of the capture: the live line written through ErrorFd
  // (-1 for none) when it is a terminal, and SIGUSR1 for a one-off status
  // line wherever it goes.
  void Open(int ErrorFd);
  // Clears the line for good, before the total, waiting a moment for a
  // terminal that takes nothing now.
  void Close();
  // Around text written to the console: the line makes room and comes
  // back. Hide is true once the line is off the screen.
  bool Hide() override;
  void Show() override;

  // Redraws the line when a second has passed, the window changed or the
  // port was lost or came back, and prints the status asked for with
  // SIGUSR1.
  void Progress() override;
  void PortLost() override;
  void PortBack(long long WaitedMs, const PortIdentity& Was,
                const PortIdentity& Now) override;
  void PieceClosed(const ClosedPiece& /*Piece*/) override {}
  void PieceRemoved(const char* /*Name*/, const char* /*Reason*/) override {}
  void HandOverEnded(const char* /*Name*/, const char* /*Result*/) override {}
  void HandOverRepeated(const char* /*Name*/) override {}
  void HandOverStateSetAside(const char* /*Name*/,
                             const char* /*Aside*/) override {}
  void PortWaiting(const char* /*Reason*/, const char* /*Device*/) override {}
  // With frame counting, the line shows the frames that failed.
  void FramesCounted(const FrameCounts& Counts) override;
  // With a tap, the line shows its clients.
  void CountTapClients() { Tapped_ = true; }
  void TapClient(const char* /*What*/, int /*Client*/, uint64_t /*Sent*/,
                 uint64_t /*Unsent*/, int Clients) override {
    TapClients_ = Clients;
  }
  // With hand-overs owed, the line shows how many.
  void HandOversOwed(int Count) override { Owed_ = Count; }

 private:
  static constexpr size_t kLineSize = 256;

  // Writes Text after the bytes still pending, keeping what standard error
  // does not take now to send first next time; false, and nothing of Text
  // sent, while earlier bytes are pending.
  bool WriteError(const char* Text, size_t Size);
  // True once nothing is pending.
  bool SendPending();
  // Writes what standard error takes now of Text; a failure other than a
  // full terminal ends the live line.
  size_t WriteSome(const char* Text, size_t Size);
  void ReadColumns();
  // A job in the background leaves the terminal to the shell's prompt.
  bool InForeground() const;
  // Appends a field when it fits within Width, two spaces apart.
  bool AddField(size_t Width, const char* Text);
  // Forms the status at Now into Line_, at most Width characters.
  void Compose(long long Now, size_t Width);
  void Draw();

  int Fd_ = -1;
  // The line is kept on the terminal, and is on the screen now.
  bool Live_ = false;
  bool Shown_ = false;
  size_t Columns_ = 80;
  long long StartMs_ = 0;
  long long LastDrawMs_ = -1;
  // Whether the line drawn last said the port was gone: a change is shown
  // at once.
  bool DrawnLost_ = false;
  long long LastByteMs_ = -1;
  uint64_t SeenTotal_ = 0;
  long long RateSinceMs_ = 0;
  uint64_t RateSinceTotal_ = 0;
  double Rate_ = 0;
  // Since when (MonotonicMs) the port has been gone, -1 while it is there,
  // and how often it came back.
  long long PortLostSinceMs_ = -1;
  unsigned long Reconnects_ = 0;
  bool Framed_ = false;
  uint64_t BadFrames_ = 0;
  bool Tapped_ = false;
  int TapClients_ = 0;
  int Owed_ = 0;
  char Line_[kLineSize] = {};
  size_t LineLength_ = 0;
  // The end of a draw or an erase that standard error has not taken yet: a
  // sequence is never cut, so the terminal never sees half of one.
  char Pending_[kLineSize + 16] = {};
  size_t PendingLength_ = 0;
};
