// The run's objects told of its events: the disk budget and the hand-overs
// that report them, the journal and the status line that tell them. Each
// runs in the test's own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagtap.h"
#include "folder/budget.h"
#include "folder/handover.h"
#include "folder/logfile.h"
#include "frames.h"
#include "harness.h"
#include "in_child.h"
#include "journal.h"
#include "json_value.h"
#include "runevents.h"
#include "status.h"
#include "wraps.h"

namespace {

// Every event as a line of text, in order.
class RecordedEvents final : public RunEvents {
 public:
  void PieceClosed(const ClosedPiece& Piece) override {
    lines.push_back("closed " + std::to_string(Piece.Number) + " " +
                    Piece.Name);
  }
  void PieceRemoved(const char* Name, const char* Reason) override {
    lines.push_back(std::string("removed ") + Name + " " + Reason);
  }
  void HandOverEnded(const char* Name, const char* Result) override {
    lines.push_back(std::string("handover ") + Name + " " + Result);
  }
  void HandOverRepeated(const char* Name) override {
    lines.push_back(std::string("again ") + Name);
  }
  void HandOverStateSetAside(const char* Name, const char* Aside) override {
    lines.push_back(std::string("aside ") + Name + " " + Aside);
  }
  void PortLost() override { lines.push_back("lost"); }
  void PortWaiting(const char* Reason, const char* /*Device*/) override {
    lines.push_back(std::string("waiting ") + Reason);
  }
  void PortBack(long long /*WaitedMs*/, const PortIdentity& /*Was*/,
                const PortIdentity& /*Now*/) override {
    lines.push_back("back");
  }
  void Progress() override {}
  void FramesCounted(const FrameCounts& /*Counts*/) override {}
  std::vector<std::string> lines;
};

// The log's names in a fresh directory, pieces 0 to count - 1 on disk.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CopyBounded(gLogOutputFile, dir_.File("dm_log.bin").c_str()));
    SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
    gLogFileNumber = 0;
  }
  void TearDown() override { gLogFileNumber = 0; }
  std::string Piece(int number) const {
    char name[kNumberedNameSize];
    EXPECT_TRUE(FormNumberedName(name, number));
    return name;
  }
  // The active file too: the free space is asked of its filesystem.
  void MakePieces(int count) {
    WriteFileBytes(gLogOutputFile, {});
    for (int n = 0; n < count; ++n) WriteFileBytes(Piece(n), Pattern(10));
    gLogFileNumber = count;
  }
  TempDir dir_;
  RecordedEvents events_;
};

using DiskBudgetTest = Folder;

TEST_F(DiskBudgetTest, ThePieceCountRemovesTheOldestOnceHandedOver) {
  MakePieces(5);
  // One already gone, taken away by a hand-over program: passed over.
  ASSERT_EQ(unlink(Piece(1).c_str()), 0);
  Settings options;
  options.MaxPieces = 2;
  DiskBudget budget(options, events_, 0);
  // Only pieces below 2 are handed over: 2 is kept although one too many.
  std::string printed = CaptureStdout([&] { budget.Trim(2); });
  EXPECT_EQ(printed, "Removed " + Piece(0) + " to keep 2 pieces \n");
  EXPECT_TRUE(FileExists(Piece(2)));
  printed = CaptureStdout([&] { budget.Trim(5); });
  EXPECT_EQ(printed, "Removed " + Piece(2) + " to keep 2 pieces \n");
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"removed " + Piece(0) + " count",
                                      "removed " + Piece(2) + " count"}));
  EXPECT_TRUE(FileExists(Piece(3)));
  EXPECT_TRUE(FileExists(Piece(4)));
}

TEST_F(DiskBudgetTest, OnePieceIsOnePiece) {
  MakePieces(2);
  Settings options;
  options.MaxPieces = 1;
  DiskBudget budget(options, events_, 0);
  EXPECT_EQ(CaptureStdout([&] { budget.Trim(2); }),
            "Removed " + Piece(0) + " to keep 1 piece \n");
}

TEST_F(DiskBudgetTest, TheFloorTakesPiecesBeforeTheirHandOverThenEnds) {
  MakePieces(2);
  Settings options;
  // More than any disk has free: every piece handed over goes, then those
  // still waiting for their hand-over, saying so; then the budget is
  // exhausted.
  options.FreeFloorBytes = uint64_t{1} << 62;
  DiskBudget budget(options, events_, 0);
  BudgetResult result = BudgetResult::kKept;
  const std::string printed = CaptureStdout([&] { result = budget.Check(1); });
  EXPECT_EQ(result, BudgetResult::kExhausted);
  EXPECT_EQ(printed, "Removed " + Piece(0) +
                         " to keep 4398046511104M bytes free \n" + "Removed " +
                         Piece(1) +
                         " before its hand-over to keep 4398046511104M bytes "
                         "free \n" +
                         "Free space of " + std::string(gLogOutputFile) +
                         " below 4398046511104M bytes, no piece of this run "
                         "left to remove \n");
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{
                "removed " + Piece(0) + " free-space",
                "removed " + Piece(1) + " free-space-before-handover"}));
  EXPECT_FALSE(FileExists(Piece(1)));
  EXPECT_EQ(budget.OldestKept(), 2);
}

// A piece another program took away behind the budget's back is passed
// over, by the piece count and by the floor alike: the budget goes on to
// the next one and never waits on it.
TEST_F(DiskBudgetTest, APieceGoneBehindItsBackIsPassedOver) {
  const struct {
    const char* what;
    int max_pieces;
    uint64_t floor;
    std::vector<std::string> events;
  } rows[] = {
      {"the piece count",
       1,
       0,
       {"removed " + Piece(1) + " count", "removed " + Piece(2) + " count"}},
      {"the floor",
       0,
       uint64_t{1} << 62,
       {"removed " + Piece(1) + " free-space",
        "removed " + Piece(2) + " free-space",
        "removed " + Piece(3) + " free-space"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    events_.lines.clear();
    MakePieces(4);
    ASSERT_EQ(unlink(Piece(0).c_str()), 0);
    Settings options;
    options.MaxPieces = row.max_pieces;
    options.FreeFloorBytes = row.floor;
    DiskBudget budget(options, events_, 0);
    (void)CaptureStdout([&] {
      budget.Trim(4);
      (void)budget.Check(4);
    });
    EXPECT_EQ(events_.lines, row.events);
    EXPECT_EQ(budget.OldestKept(), 4 - row.max_pieces);
  }
}

// With earlier runs kept, the budget reaches back to their pieces, and
// still never to a file of the user's named like one.
TEST_F(DiskBudgetTest, AFileNamedLikeAPieceIsNeverRemoved) {
  MakePieces(4);
  ASSERT_EQ(unlink(Piece(0).c_str()), 0);
  const std::string users[] = {dir_.File("dm_log_0.bin"),
                               dir_.File("dm_log_1.bin"),
                               dir_.File("dm_log_000.bin")};
  for (const std::string& user : users) WriteFileBytes(user, Pattern(3));
  Settings options;
  options.AppendRuns = true;
  options.MaxPieces = 1;
  // This run starts at 4; 1 to 3 are an earlier run's.
  DiskBudget budget(options, events_, 4);
  EXPECT_EQ(budget.OldestKept(), 1);
  gLogFileNumber = 5;
  WriteFileBytes(Piece(4), Pattern(10));
  (void)CaptureStdout([&] { budget.Trim(5); });
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"removed " + Piece(1) + " count",
                                      "removed " + Piece(2) + " count",
                                      "removed " + Piece(3) + " count"}));
  for (const std::string& user : users) EXPECT_TRUE(FileExists(user)) << user;
  EXPECT_TRUE(FileExists(Piece(4)));
}

// Run in a child: it sets the split size and the active file's length.
using DiskBudgetInChild = Folder;

TEST_IN_CHILD_F(DiskBudgetInChild, TheFreeSpaceIsLookedAtBeforeEachNewPiece) {
  MakePieces(2);
  const std::string free_file = dir_.File("free");
  const auto set_free = [&](uint64_t bytes) {
    const std::string text = std::to_string(bytes);
    WriteFileBytes(free_file, Bytes(text.begin(), text.end()));
  };
  set_free(uint64_t{100} << 20);
  gFreeSpaceFile = free_file.c_str();
  Settings options;
  options.FreeFloorBytes = uint64_t{1} << 20;
  gLimitedLogFileSize = 64 * 1024;
  gLogRecordLength = 0;
  DiskBudget budget(options, events_, 0);
  EXPECT_EQ(budget.BeforeChunk(1000, 2), BudgetResult::kKept);
  gLogRecordLength += 1000;
  // Within a piece the free space is reckoned from the last look.
  const int looks = gFreeSpaceLooks;
  set_free(512 * 1024);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(budget.BeforeChunk(1000, 2), BudgetResult::kKept);
    gLogRecordLength += 1000;
  }
  EXPECT_EQ(gFreeSpaceLooks, looks);
  EXPECT_TRUE(events_.lines.empty());
  // A chunk that starts a piece looks, and finds the floor broken.
  gLogRecordLength = gLimitedLogFileSize - 10;
  (void)CaptureStdout([&] { (void)budget.BeforeChunk(1000, 2); });
  EXPECT_GT(gFreeSpaceLooks, looks);
  ASSERT_FALSE(events_.lines.empty());
  EXPECT_EQ(events_.lines[0], "removed " + Piece(0) + " free-space");
  // And the check the capture makes once a second always looks.
  const int before_check = gFreeSpaceLooks;
  (void)CaptureStdout([&] { (void)budget.Check(2); });
  EXPECT_EQ(gFreeSpaceLooks, before_check + 1);
}

TEST_IN_CHILD_F(DiskBudgetInChild, WithinAPieceTheEstimateShrinksByEachChunk) {
  // 100 MiB free, a floor of 1 MiB, chunks of 30 MiB within one piece:
  // the estimate is looked at anew only once it would pass the floor.
  MakePieces(1);
  const std::string free_file = dir_.File("free");
  const std::string text = std::to_string(uint64_t{100} << 20);
  WriteFileBytes(free_file, Bytes(text.begin(), text.end()));
  gFreeSpaceFile = free_file.c_str();
  Settings options;
  options.FreeFloorBytes = uint64_t{1} << 20;
  gLimitedLogFileSize = size_t{1} << 30;
  gLogRecordLength = 0;
  DiskBudget budget(options, events_, 0);
  const size_t chunk = size_t{30} << 20;
  const int before = gFreeSpaceLooks;
  std::vector<int> looks;
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(budget.BeforeChunk(chunk, 1), BudgetResult::kKept);
    gLogRecordLength += chunk;
    looks.push_back(gFreeSpaceLooks - before);
  }
  // 100, then 70, 40 and 10 MiB reckoned: the fourth chunk looks again.
  EXPECT_EQ(looks, (std::vector<int>{1, 1, 1, 2}));
  EXPECT_TRUE(events_.lines.empty());
}

TEST_IN_CHILD_F(DiskBudgetInChild, TheFloorHoldsWithTheChunkWritten) {
  // Free space above the floor, but not by a whole chunk: the oldest
  // piece handed over goes to make room.
  MakePieces(2);
  const std::string free_file = dir_.File("free");
  const std::string text = std::to_string((uint64_t{1} << 20) + 500);
  WriteFileBytes(free_file, Bytes(text.begin(), text.end()));
  gFreeSpaceFile = free_file.c_str();
  Settings options;
  options.FreeFloorBytes = uint64_t{1} << 20;
  gLimitedLogFileSize = 64 * 1024;
  gLogRecordLength = 0;
  DiskBudget budget(options, events_, 0);
  // Still short of it after each removal: the free space is the test's.
  (void)CaptureStdout([&] { (void)budget.BeforeChunk(1000, 1); });
  ASSERT_FALSE(events_.lines.empty());
  EXPECT_EQ(events_.lines[0], "removed " + Piece(0) + " free-space");
}

using HandOversTest = Folder;

// A script that appends its argument to record, and fails with status 3
// on piece 01 while the file fail exists.
std::string RecordingScript(const TempDir& dir) {
  const std::string script = dir.File("take");
  const std::string text = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                           dir.File("record") +
                           "'\ncase \"$1\" in *_01.*) [ -e '" +
                           dir.File("fail") + "' ] && exit 3;; esac\nexit 0\n";
  WriteFileBytes(script, Bytes(text.begin(), text.end()));
  EXPECT_EQ(chmod(script.c_str(), 0755), 0);
  return script;
}

// Polls until Done reaches Until and no hand-over runs, within a bound.
void PollUntilDone(HandOvers& handovers, int until) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    handovers.Poll();
    if (handovers.Done() >= until && handovers.Idle()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "hand-overs still running";
}

// A start with -a whose first piece is 3, handing over with the recording
// script until pieces 0 to 2 are done; what it printed.
std::string StartWithThreePiecesKept(const TempDir& dir,
                                     RecordedEvents& events) {
  Settings options;
  options.AppendRuns = true;
  EXPECT_TRUE(
      CopyBounded(options.HandOverProgram, RecordingScript(dir).c_str()));
  const std::string printed = CaptureStdout([&] {
    HandOvers handovers(options, events, 3, ReadKeptState(options));
    PollUntilDone(handovers, 3);
  });
  signal(SIGCHLD, SIG_DFL);
  return printed;
}

TEST_F(HandOversTest, EachPieceInOrderThenTheActiveFileAtTheEnd) {
  MakePieces(3);
  WriteFileBytes(gLogOutputFile, Pattern(5));
  WriteFileBytes(dir_.File("fail"), {});
  Settings options;
  ASSERT_TRUE(
      CopyBounded(options.HandOverProgram, RecordingScript(dir_).c_str()));
  // The clock stands still: the failed piece is never due again, and is
  // left unfinished at the end.
  gMonotonicMs = 1000;
  std::string printed;
  {
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    EXPECT_EQ(handovers.Done(), 0);
    printed = CaptureStdout([&] {
      PollUntilDone(handovers, 3);
      EXPECT_EQ(handovers.Done(), 3);
      handovers.Finish([] { return false; });
    });
  }
  gMonotonicMs = -1;
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(printed, "Hand-over of " + Piece(1) +
                         " failed: exit status 3 \nHand-over of " + Piece(1) +
                         " owed: next try in 1 s \nHand-over of " + Piece(1) +
                         " left unfinished \n");
  const Bytes got = ReadFileBytes(dir_.File("record"));
  EXPECT_EQ(std::string(got.begin(), got.end()), Piece(0) + "\n" + Piece(1) +
                                                     "\n" + Piece(2) + "\n" +
                                                     gLogOutputFile + "\n");
  EXPECT_EQ(
      events_.lines,
      (std::vector<std::string>{
          "handover " + Piece(0) + " ok", "handover " + Piece(1) + " exit 3",
          "handover " + Piece(2) + " ok",
          "handover " + std::string(gLogOutputFile) + " ok",
          "handover " + Piece(1) + " left"}));
}

TEST_F(HandOversTest, AFailedHandOverIsTriedAgainAfterADelayThatDoubles) {
  MakePieces(3);
  WriteFileBytes(dir_.File("fail"), {});
  Settings options;
  ASSERT_TRUE(
      CopyBounded(options.HandOverProgram, RecordingScript(dir_).c_str()));
  gMonotonicMs = 1000;
  {
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    (void)CaptureStdout([&] {
      // Later pieces go on while 01 waits for its next try.
      PollUntilDone(handovers, 3);
      const struct {
        long long at_ms;
        size_t tries;
        bool fail;
      } steps[] = {
          {999, 1, true},     // not yet due
          {1000, 2, true},    // a second after the first try
          {2999, 2, true},    // the delay doubled: due at 3000
          {3000, 3, false},   // the third try succeeds
          {20000, 3, false},  // and nothing more is tried
      };
      for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        if (!step.fail) unlink(dir_.File("fail").c_str());
        gMonotonicMs = 1000 + step.at_ms;
        handovers.Poll();
        PollUntilDone(handovers, 3);
        const Bytes got = ReadFileBytes(dir_.File("record"));
        EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\n')),
                  2 + step.tries);
      }
    });
  }
  gMonotonicMs = -1;
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(
      events_.lines,
      (std::vector<std::string>{
          "handover " + Piece(0) + " ok", "handover " + Piece(1) + " exit 3",
          "handover " + Piece(2) + " ok", "handover " + Piece(1) + " exit 3",
          "handover " + Piece(1) + " ok"}));
}

TEST_F(HandOversTest,
       AStateOfAnEarlierVersionIsReadAndItsRunningPieceRepeated) {
  // Earlier versions kept the running piece as the next one, without the
  // last number and the owed pieces.
  MakePieces(3);
  const std::string state = dir_.File("dm_log.handover");
  const std::string text = "next 1 running 1\n";
  WriteFileBytes(state, Bytes(text.begin(), text.end()));
  const std::string printed = StartWithThreePiecesKept(dir_, events_);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"again " + Piece(1),
                                      "handover " + Piece(1) + " ok",
                                      "handover " + Piece(2) + " ok"}));
}

TEST_F(HandOversTest, AnUnreadableStateIsPutAsideAndEveryPieceHandedOverAgain) {
  const char* contents[] = {
      "", "xyz", "nex", "next 40 running -1\n", "next -1 running -1\n",
      "next 1 running -1 owed x\n", "next 1 running -1 last x\n",
      // Cut short in the owed list, or anything after
      // the last field: never half trusted.
      "next 1 running -1 last 3 owed 0 2", "next 1 running -1 last 3 owed 0 \n",
      "next 1 running -1 last 3\nnext 0\n",
      "next 1 running -1 last 3 owed 0\n\n"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    events_.lines.clear();
    for (const char* leftover : {"dm_log.handover.bad", "record"}) {
      unlink(dir_.File(leftover).c_str());
    }
    MakePieces(3);
    const std::string state = dir_.File("dm_log.handover");
    WriteFileBytes(state, Bytes(content, content + strlen(content)));
    const std::string printed = StartWithThreePiecesKept(dir_, events_);
    EXPECT_EQ(printed, "Hand-over state " + state +
                           " unreadable: put aside as " + state +
                           ".bad, every piece is handed over again \n");
    const Bytes aside = ReadFileBytes(state + ".bad");
    EXPECT_EQ(std::string(aside.begin(), aside.end()), content);
    EXPECT_EQ(events_.lines,
              (std::vector<std::string>{
                  "aside " + state + " " + state + ".bad", "again " + Piece(0),
                  "handover " + Piece(0) + " ok", "again " + Piece(1),
                  "handover " + Piece(1) + " ok", "again " + Piece(2),
                  "handover " + Piece(2) + " ok"}));
    const Bytes kept = ReadFileBytes(state);
    EXPECT_EQ(std::string(kept.begin(), kept.end()),
              "next 3 running -1 last 3\n");
  }
}

TEST_F(HandOversTest, AStateGoneWhileItsCopyIsThereHandsEveryPieceOverAgain) {
  // The copy is written with the state: the state alone gone was lost,
  // and what it said was owed is not known. Without the copy too, it is a
  // first run: the earlier pieces count as handed over.
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    events_.lines.clear();
    for (const char* leftover : {"dm_log.handover", "dm_log.handover.last"}) {
      unlink(dir_.File(leftover).c_str());
    }
    MakePieces(3);
    const std::string state = dir_.File("dm_log.handover");
    if (copy)
      WriteFileBytes(state + ".last", {'l', 'a', 's', 't', ' ', '3', '\n'});
    const std::string printed = StartWithThreePiecesKept(dir_, events_);
    if (!copy) {
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(events_.lines.empty());
      continue;
    }
    EXPECT_EQ(printed, "Hand-over state " + state +
                           " missing: every piece is handed over again \n");
    EXPECT_EQ(events_.lines,
              (std::vector<std::string>{
                  "aside " + state + " ", "again " + Piece(0),
                  "handover " + Piece(0) + " ok", "again " + Piece(1),
                  "handover " + Piece(1) + " ok", "again " + Piece(2),
                  "handover " + Piece(2) + " ok"}));
  }
}

TEST_F(HandOversTest, AStateThatIsNoRegularFileOfOursOrIsCurrentIsNotSetAside) {
  // A state that names this start's first piece as the next one (a run
  // that stopped right after a rotation, or saw no data) is read as it is;
  // a link at its name is not the program's file: ignored, never read and
  // never taken for an unreadable state of its own.
  const struct {
    const char* what;
    bool link;
    std::string printed;
  } rows[] = {
      {"next 3 running -1 last 3\n", false, ""},
      {"next 3 running -1 last 3 owed 1\n", false, ""},
      {"a link", true,
       "Ignored " + dir_.File("dm_log.handover") +
           ": not a regular file of this program's user \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    events_.lines.clear();
    unlink(dir_.File("record").c_str());
    const std::string state = dir_.File("dm_log.handover");
    unlink(state.c_str());
    MakePieces(3);
    if (row.link) {
      const std::string target = dir_.File("elsewhere");
      const std::string text = "next 0 running -1 last 3\n";
      WriteFileBytes(target, Bytes(text.begin(), text.end()));
      ASSERT_EQ(symlink(target.c_str(), state.c_str()), 0);
    } else {
      WriteFileBytes(state, Bytes(row.what, row.what + strlen(row.what)));
    }
    const std::string printed = StartWithThreePiecesKept(dir_, events_);
    EXPECT_EQ(printed, row.printed);
    EXPECT_FALSE(FileExists(state + ".bad"));
    // Only the piece the state owes is handed over; with no state of its
    // own the earlier pieces count as handed over.
    const Bytes got = ReadFileBytes(dir_.File("record"));
    EXPECT_EQ(std::string(got.begin(), got.end()),
              strstr(row.what, "owed 1") != nullptr ? Piece(1) + "\n" : "");
    for (const std::string& line : events_.lines) {
      EXPECT_EQ(line.rfind("aside", 0), std::string::npos) << line;
    }
  }
}

TEST_F(HandOversTest, AnOwedPieceGoneAtAStartIsAlreadyGoneNotRemoved) {
  // A killed run had shipped piece 01 (moved away) but not yet saved so:
  // the next start finds it owed and gone. No budget removed it, whatever
  // the oldest piece left in the folder is.
  MakePieces(3);
  ASSERT_EQ(unlink(Piece(0).c_str()), 0);
  ASSERT_EQ(unlink(Piece(1).c_str()), 0);
  const std::string text = "next 3 running -1 last 3 owed 1\n";
  WriteFileBytes(dir_.File("dm_log.handover"), Bytes(text.begin(), text.end()));
  Settings options;
  options.AppendRuns = true;
  options.MaxPieces = 5;
  ASSERT_TRUE(
      CopyBounded(options.HandOverProgram, RecordingScript(dir_).c_str()));
  const std::string printed = CaptureStdout([&] {
    HandOvers handovers(options, events_, 3, ReadKeptState(options));
    DiskBudget budget(options, events_, 3, &handovers);
    handovers.SkipBelow(budget.OldestKept());
    PollUntilDone(handovers, 3);
    budget.Trim(handovers.Done());
  });
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(printed, "Hand-over of " + Piece(1) +
                         " given up: the piece is already gone \n");
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"handover " + Piece(1) + " gone"}));
}

TEST_F(HandOversTest, ASingleOwedPieceIsKeptInTheStateForTheNextStart) {
  MakePieces(3);
  WriteFileBytes(dir_.File("fail"), {});
  Settings options;
  options.AppendRuns = true;
  ASSERT_TRUE(
      CopyBounded(options.HandOverProgram, RecordingScript(dir_).c_str()));
  gMonotonicMs = 1000;
  (void)CaptureStdout([&] {
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    PollUntilDone(handovers, 3);
  });
  gMonotonicMs = -1;
  signal(SIGCHLD, SIG_DFL);
  const Bytes kept = ReadFileBytes(dir_.File("dm_log.handover"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()),
            "next 3 running -1 last 3 owed 1\n");
}

TEST_F(HandOversTest, TheFloorTakesTheRunningPieceLastItsHandOverStopped) {
  // The floor passes over the piece whose hand-over runs and takes the one
  // after it first; only when nothing else is left is that hand-over
  // stopped, told, and its piece removed. Neither is handed over after.
  MakePieces(2);
  const std::string go = dir_.File("go");
  const std::string script = dir_.File("take");
  const std::string text =
      "#!/bin/sh\nwhile [ ! -e '" + go +
      "' ]; do sleep 0.01; done\n"
      "cat -- \"$1\" > \"$1.copy\" 2>/dev/null || exit 4\n";
  WriteFileBytes(script, Bytes(text.begin(), text.end()));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Settings options;
  ASSERT_TRUE(CopyBounded(options.HandOverProgram, script.c_str()));
  options.FreeFloorBytes = uint64_t{1} << 62;
  {
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    DiskBudget budget(options, events_, 0, &handovers);
    const std::string printed = CaptureStdout([&] {
      handovers.Poll();
      EXPECT_EQ(handovers.RunningPiece(), 0);
      EXPECT_EQ(budget.Check(handovers.Done()), BudgetResult::kExhausted);
      handovers.SkipBelow(budget.OldestKept());
      WriteFileBytes(go, {});
      PollUntilDone(handovers, 2);
    });
    EXPECT_NE(printed.find("Hand-over of " + Piece(0) +
                           " stopped: its piece is removed to keep free space"),
              std::string::npos)
        << printed;
  }
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{
                "removed " + Piece(1) + " free-space-before-handover",
                "handover " + Piece(0) + " stopped",
                "removed " + Piece(0) + " free-space-before-handover"}));
  EXPECT_FALSE(FileExists(Piece(0) + ".copy"));
  EXPECT_FALSE(FileExists(Piece(1) + ".copy"));
}

TEST_F(HandOversTest, APieceOfThisRunGoneBeforeItsHandOverIsSaidNotHandedOver) {
  // A name that leads nowhere is never given to the program, and a piece
  // of this run is never passed over in silence.
  MakePieces(2);
  ASSERT_EQ(unlink(Piece(0).c_str()), 0);
  const std::string script = dir_.File("take");
  const std::string text =
      "#!/bin/sh\ncat -- \"$1\" >/dev/null 2>&1 || exit 5\n";
  WriteFileBytes(script, Bytes(text.begin(), text.end()));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Settings options;
  ASSERT_TRUE(CopyBounded(options.HandOverProgram, script.c_str()));
  std::string printed;
  {
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    printed = CaptureStdout([&] { PollUntilDone(handovers, 2); });
  }
  signal(SIGCHLD, SIG_DFL);
  EXPECT_EQ(printed, "Hand-over of " + Piece(0) +
                         " given up: the piece is already gone \n");
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"handover " + Piece(0) + " gone",
                                      "handover " + Piece(1) + " ok"}));
}

TEST(HandOvers, WithoutAProgramEveryPieceCountsAsHandedOver) {
  RecordedEvents events;
  Settings options;
  gLogFileNumber = 7;
  HandOvers handovers(options, events, 0, ReadKeptState(options));
  handovers.Poll();
  handovers.Finish([] { return false; });
  EXPECT_EQ(handovers.Done(), 7);
  EXPECT_TRUE(events.lines.empty());
  gLogFileNumber = 0;
}

TEST(JournalObject, TheBackRecordShowsTheDeviceBeforeAndAfter) {
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  auto was = std::make_unique<PortIdentity>();
  auto now = std::make_unique<PortIdentity>();
  was->Device = makedev(166, 0);
  strcpy(was->Resolved, "/dev/ttyACM0");
  strcpy(was->ById, "/dev/serial/by-id/usb-Maker_Modem_A1-if00");
  *now = *was;
  strcpy(now->ById, "/dev/serial/by-id/usb-Maker_Modem_B2-if00");
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    journal.PortLost();
    journal.PortWaiting("pty-closed", nullptr);
    journal.PortBack(1234, *was, *now);
    journal.PortBack(5, *was, *was);
  }
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 4u);
  // Every record names its run: this host, this process.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const std::string run = records[0]["run"].Str();
  EXPECT_EQ(
      run.rfind(std::string(host) + "/" + std::to_string(getpid()) + "/", 0),
      0u)
      << run;
  for (const JsonValue& record : records) EXPECT_EQ(record["run"].Str(), run);
  EXPECT_EQ(records[0]["type"].Str(), "lost");
  EXPECT_EQ(records[1]["reason"].Str(), "pty-closed");
  EXPECT_TRUE(records[1]["device"].IsNull());
  const JsonValue& changed = records[2];
  EXPECT_EQ(changed["waited_s"].text, "1.234");
  EXPECT_TRUE(changed["changed"].boolean);
  EXPECT_EQ(changed["by_id"].Str(), now->ById);
  EXPECT_EQ(changed["was_by_id"].Str(), was->ById);
  EXPECT_EQ(changed["device"].Str(), "/dev/ttyACM0");
  EXPECT_EQ(changed["number"].Str(), "166:0");
  EXPECT_EQ(changed["was_number"].Str(), "166:0");
  EXPECT_FALSE(records[3]["changed"].boolean);
}

TEST(JournalObject, RecordsStartOnALineOfTheirOwnAndNeverHalfWritten) {
  SmallFs fs("size=4k");
  if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, fs.File("run.jsonl").c_str()));
  // An earlier run cut short in a record, and one page of the disk, room
  // left in it for a short record but not for a long one after it.
  const std::string earlier = std::string(3900, 'x') + "{\"type\":\"sta";
  WriteFileBytes(options.JournalFile, Bytes(earlier.begin(), earlier.end()));
  const auto device = std::make_unique<PortIdentity>();
  std::string printed;
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    journal.PortLost();
    printed = CaptureStdout([&] { journal.PortBack(1, *device, *device); });
    // Given up after the failure: nothing more is written.
    journal.PortLost();
  }
  EXPECT_EQ(printed, "Failed to write journal file: " +
                         std::string(options.JournalFile) +
                         ": No space left on device \n");
  const Bytes bytes = ReadFileBytes(options.JournalFile);
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_EQ(text.substr(0, earlier.size() + 1), earlier + "\n");
  const std::string rest = text.substr(earlier.size() + 1);
  std::vector<JsonValue> records;
  std::string error;
  // Whole lines only: the lost record that fitted, not half the back one.
  ASSERT_TRUE(ParseJsonLines(rest, &records, &error)) << error << rest;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"].Str(), "lost");
}

TEST(JournalObject, ARecordTooLongIsLeftOutWholeNeverCut) {
  // An argument longer than a record: the start record is not written at
  // all, rather than cut into a line no reader can parse; the next record
  // is whole.
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  // Past the 64 KiB a record has room for.
  std::string huge(70000, 'x');
  char program[] = "diagtap";
  char* argv[] = {program, huge.data(), nullptr};
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    journal.Start(2, argv, *std::make_unique<PortIdentity>());
    journal.PortLost();
  }
  const Bytes raw = ReadFileBytes(dir.File("run.jsonl"));
  EXPECT_LT(raw.size(), 4096u);
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"].Str(), "lost");
}

TEST(JournalObject, ARecordWithinItsRoomIsWrittenWhole) {
  // An argument of 60000 bytes still fits the 64 KiB a record has room for.
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  std::string long_argument(60000, 'y');
  char program[] = "diagtap";
  char* argv[] = {program, long_argument.data(), nullptr};
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    journal.Start(2, argv, *std::make_unique<PortIdentity>());
  }
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"].Str(), "start");
  ASSERT_EQ(records[0]["args"].items.size(), 1u);
  EXPECT_EQ(records[0]["args"].items[0].Str(), long_argument);
}

TEST_IN_CHILD(JournalObject, APiecesFirstAndLastByteTimesAreWhenTheyCame) {
  // Bytes come at 10 s and 20 s on the wall clock, the piece closes at
  // 30 s: its first and last byte times are those of the two lost records
  // that placed the bytes.
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  const long long start = 1700000000LL * 1000000;
  {
    gRealtimeUs = start;
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    gRealtimeUs = start + 10000000;
    gTotalReceiveBytes = 100;
    journal.PortLost();
    gRealtimeUs = start + 20000000;
    gTotalReceiveBytes = 200;
    journal.PortLost();
    gRealtimeUs = start + 30000000;
    ClosedPiece piece = {};
    ASSERT_TRUE(CopyBounded(piece.Name, dir.File("gone_00.bin").c_str()));
    journal.PieceClosed(piece);
  }
  gRealtimeUs = -1;
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 3u);
  const JsonValue& closed = records[2];
  EXPECT_EQ(closed["type"].Str(), "piece");
  EXPECT_EQ(closed["bytes"].U64(), 200u);
  EXPECT_EQ(closed["first"].Str(), records[0]["time"].Str());
  EXPECT_EQ(closed["last"].Str(), records[1]["time"].Str());
  EXPECT_NE(closed["first"].Str(), closed["last"].Str());
  EXPECT_NE(closed["last"].Str(), closed["time"].Str());
}

TEST_IN_CHILD(JournalObject, TheNextPiecesFirstByteCameWithTheReadThatClosed) {
  // The read that closes a piece is counted already and begins the next
  // one: that piece's first byte came then, not at the next stamp.
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  const long long start = 1700000000LL * 1000000;
  const std::string first_piece = dir.File("p_00.bin");
  const std::string second_piece = dir.File("p_01.bin");
  WriteFileBytes(first_piece, Pattern(60));
  WriteFileBytes(second_piece, Pattern(90));
  {
    gRealtimeUs = start;
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    gRealtimeUs = start + 10000000;
    gTotalReceiveBytes = 50;
    journal.PortLost();
    // 50 bytes more, 10 of them the first piece's last: it closes at 20 s.
    gRealtimeUs = start + 20000000;
    gTotalReceiveBytes = 100;
    ClosedPiece piece = {};
    ASSERT_TRUE(CopyBounded(piece.Name, first_piece.c_str()));
    journal.PieceClosed(piece);
    gRealtimeUs = start + 30000000;
    gTotalReceiveBytes = 150;
    journal.PortLost();
    gRealtimeUs = start + 40000000;
    piece.Number = 1;
    ASSERT_TRUE(CopyBounded(piece.Name, second_piece.c_str()));
    journal.PieceClosed(piece);
  }
  gRealtimeUs = -1;
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 4u);
  const JsonValue& first = records[1];
  const JsonValue& second = records[3];
  ASSERT_EQ(first["type"].Str(), "piece");
  ASSERT_EQ(second["type"].Str(), "piece");
  EXPECT_EQ(first["first"].Str(), records[0]["time"].Str());
  EXPECT_EQ(first["last"].Str(), first["time"].Str());
  EXPECT_EQ(second["start"].U64(), 60u);
  EXPECT_EQ(second["bytes"].U64(), 90u);
  EXPECT_EQ(second["first"].Str(), first["time"].Str());
  EXPECT_EQ(second["last"].Str(), records[2]["time"].Str());
}

TEST(JournalObject, NoReceiveLimitIsNull) {
  TempDir dir;
  Settings options;
  ASSERT_TRUE(CopyBounded(options.JournalFile, dir.File("run.jsonl").c_str()));
  const uint64_t limit = gLimitedReceviedLogSize;
  gLimitedReceviedLogSize = UINT64_MAX;
  {
    Journal journal(options);
    ASSERT_TRUE(journal.Open());
    char program[] = "diagtap";
    char* argv[] = {program, nullptr};
    journal.Start(1, argv, *std::make_unique<PortIdentity>());
  }
  gLimitedReceviedLogSize = limit;
  const std::vector<JsonValue> records = ReadJournal(dir.File("run.jsonl"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["limit_bytes"].IsNull());
}

TEST(JournalObject, ThePastLastPieceIsReadBackFromThisLogsRecordsOnly) {
  // Numbering goes on past the last piece the journal records for this
  // log, its name as this run writes it: another log's pieces, a line a
  // kill cut short, a key's text inside a string and a record of another
  // type name nothing.
  TempDir dir;
  ASSERT_TRUE(CopyBounded(gLogOutputFile, "logs/dm \"x\".bin"));
  SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
  const std::string ours = R"("logs/dm \"x\"_)";
  const struct {
    const char* what;
    std::string text;
    int past;
  } rows[] = {
      {"no journal yet", "", -1},
      {"a piece and a rename",
       R"({"type":"piece","time":"t","run":"r","piece":3,"name":)" + ours +
           R"(03.bin","bytes":1})"
           "\n"
           R"({"type":"renamed","time":"t","run":"r","from":"logs/dm \"x\".bin","to":)" +
           ours +
           R"(04.bin","piece":4,"bytes":1})"
           "\n",
       5},
      {"another log's higher pieces",
       R"({"type":"piece","time":"t","run":"r","piece":2,"name":)" + ours +
           R"(02.bin"})"
           "\n"
           R"({"type":"piece","time":"t","run":"r","piece":9,"name":"logs/other_09.bin"})"
           "\n",
       3},
      {"a name whose number is not its own",
       R"({"type":"piece","time":"t","run":"r","piece":8,"name":)" + ours +
           R"(07.bin"})"
           "\n",
       -1},
      {"a last line a kill cut short",
       R"({"type":"piece","time":"t","run":"r","piece":1,"name":)" + ours +
           R"(01.bin"})"
           "\n"
           R"({"type":"piece","time":"t","run":"r","piece":6,"name":)" +
           ours + R"(06.b)",
       2},
      {"a mark and a key's text inside a string",
       R"({"type":"mark","time":"t","run":"r","file":"x","piece":12})"
       "\n"
       R"({"type":"start","time":"t","run":"r","host":"a,\"piece\":40"})"
       "\n",
       -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir.File("run.jsonl");
    WriteFileBytes(path, Bytes(row.text.begin(), row.text.end()));
    Settings options;
    ASSERT_TRUE(CopyBounded(options.JournalFile, path.c_str()));
    const Journal journal(options);
    EXPECT_EQ(journal.PastLastPiece(FormNumberedName), row.past);
  }
  gLogOutputFile[0] = '\0';
}

// The line SIGUSR1 prints, with what Tell told the status line first.
std::string Sigusr1Line(const std::function<void(StatusLine&)>& tell) {
  int pipe_fds[2];
  EXPECT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  {
    StatusLine line;
    line.Open(pipe_fds[1]);
    tell(line);
    EXPECT_EQ(raise(SIGUSR1), 0);
    line.Progress();
    line.Close();
  }
  signal(SIGUSR1, SIG_DFL);
  char text[512] = {};
  const ssize_t n = read(pipe_fds[0], text, sizeof(text) - 1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

TEST(StatusLineObject, Sigusr1PrintsTheLineWithTheReconnects) {
  const auto device = std::make_unique<PortIdentity>();
  const std::string printed = Sigusr1Line([&](StatusLine& line) {
    line.PortLost();
    line.PortBack(10, *device, *device);
  });
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_NE(printed.find("piece 0"), std::string::npos) << printed;
  EXPECT_NE(printed.find("reconnects 1"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("waiting for port"), std::string::npos) << printed;
}

TEST(StatusLineObject, OwedHandOversComeFirstSoANarrowTerminalShowsThem) {
  const std::string printed = Sigusr1Line([](StatusLine& line) {
    line.CountTapClients();
    line.HandOversOwed(3);
  });
  EXPECT_EQ(printed.rfind("hand-overs owed 3  ", 0), 0u) << printed;
}

}  // namespace
