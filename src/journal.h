// The run journal (-j) of one run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diagtap.h"
#include "frames.h"
#include "runevents.h"

// One JSON object a line, appended to the file of -j, that places every
// captured byte in time (which piece, at which offset, when) and tells the
// port's losses and returns and why the run ended. Each record is written
// whole with one write on an O_APPEND descriptor, so a run that is killed
// leaves a journal of whole lines. Without -j every call does nothing.
class Journal final : public RunEvents {
 public:
  // Options must live as long as the journal.
  explicit Journal(const Settings& Options) : Options_(Options) {}
  ~Journal() { Close(); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Before the log and the port are opened: opens the journal for
  // appending (made when missing) and refuses, with its message, a journal
  // that is the port or the log, a link or a journal of another user.
  bool Check();
  // Readies the journal Check opened, opening it when Check did not; false,
  // with its message, when it cannot be opened or is refused.
  bool Open();
  void Close();
  // The number past the highest piece of the log that the journal
  // records ("piece" and "renamed" records whose name is Named's for their
  // number); -1 for none, or without a journal.
  using PieceNamer = bool (*)(char (&)[kNumberedNameSize], int);
  int PastLastPiece(PieceNamer Named) const;

  // The records; each one is a whole line, written at once.
  // Port is the device the port was opened as.
  void Start(int Argc, char** Argv, const PortIdentity& Port);
  // The log is closed: the active file's piece record, before a hand-over
  // moves the file (End writes it when this was not called).
  void ActiveClosed();
  void End(const char* Reason, int Status, const LineErrors& Errors);
  void PieceClosed(const ClosedPiece& Piece) override;
  void PieceRemoved(const char* Name, const char* Reason) override;
  void HandOverEnded(const char* Name, const char* Result) override;
  void HandOverRepeated(const char* Name) override;
  void HandOverStateSetAside(const char* Name, const char* Aside) override;
  void PortLost() override;
  void PortWaiting(const char* Reason, const char* Device) override;
  void PortBack(long long WaitedMs, const PortIdentity& Was,
                const PortIdentity& Now) override;
  // Marks while data flows, and the times of the bytes for the pieces.
  void Progress() override;
  void FramesCounted(const FrameCounts& /*Counts*/) override {}
  void TapClient(const char* What, int Client, uint64_t Sent, uint64_t Unsent,
                 int Clients) override;
  void TapRefused(uint64_t Count, int Clients) override;

 private:
  // Room for the longest record: the start record's paths, each escaped at
  // worst six bytes for one.
  static constexpr size_t kRecordSize = 65536;

  void Append(const char* Text);
  void Key(const char* Name);
  void AppendString(const char* Text);
  void String(const char* Name, const char* Text);
  void Number(const char* Name, long long Value);
  void Unsigned(const char* Name, unsigned long long Value);
  void Boolean(const char* Name, bool Value);
  // RFC 3339 in UTC with microseconds; null for none.
  void Time(const char* Name, long long Us);
  void Begin(const char* Type, long long Us);
  // Ends the record and writes it with one call. A journal that fails is
  // told once and given up; the capture goes on.
  void Finish();
  // Places the bytes read since the last stamp at Now.
  void Stamp(long long Now);
  // Frames: the frames that ended in the piece, null without counting.
  // Reason: why the piece closed. NextFirstUs: when the first byte after
  // it was read, 0 when not known.
  void WritePiece(int PieceNumber, const char* Name, const char* Reason,
                  uint64_t ByteCount, long long Now, const FrameCounts* Frames,
                  long long NextFirstUs = 0);
  void FrameFields(const FrameCounts* Frames);
  // The device, its stable name and its number, each field's name after
  // Prefix.
  void DeviceFields(const char* Prefix, const PortIdentity& Identity);

  const Settings& Options_;
  int Fd_ = -1;
  char Record_[kRecordSize] = {};
  size_t RecordLength_ = 0;
  bool RecordTooLong_ = false;
  // Where the active piece starts in the stream, and when its first byte
  // and the latest byte known came (microseconds of the wall clock, -1 for
  // none).
  uint64_t PieceStartTotal_ = 0;
  long long PieceFirstUs_ = -1;
  long long LastByteUs_ = -1;
  // The total when LastByteUs_ was taken.
  uint64_t StampTotal_ = 0;
  long long LastMarkMs_ = -1;
  bool ActiveWritten_ = false;
  // The run's identity in every record: host, process and start time.
  char RunId_[320] = {};
};
