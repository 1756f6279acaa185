// Owed hand-overs: each piece on its own schedule, one program a call, a
// program that cannot start or keeps failing never holding the capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagtap.h"
#include "folder/handover.h"
#include "folder/logfile.h"
#include "folder/owed.h"
#include "harness.h"
#include "piece_events.h"
#include "runevents.h"
#include "wraps.h"

namespace {

// The hand-overs' ends and the owed count; the rest dropped.
class CountedEvents final : public PieceEvents {
 public:
  void PieceClosed(const ClosedPiece& /*Piece*/) override {}
  void HandOverEnded(const char* Name, const char* Result) override {
    ended.push_back(std::string(Name) + " " + Result);
  }
  void HandOversOwed(int Count) override { owed = Count; }
  std::vector<std::string> ended;
  int owed = 0;
};

// The log's names in a fresh directory, a clock that stands still until
// the test moves it, and pieces 0 to count - 1 on disk.
class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CopyBounded(gLogOutputFile, dir_.File("dm_log.bin").c_str()));
    SeparateFileExtensions(gLogOutputFile, gLogOutputName, gLogOutoutExtName);
    gLogFileNumber = 0;
    gMonotonicMs = 1000;
  }
  void TearDown() override {
    gLogFileNumber = 0;
    gMonotonicMs = -1;
    signal(SIGCHLD, SIG_DFL);
  }
  std::string Piece(int number) const {
    char name[kNumberedNameSize];
    EXPECT_TRUE(FormNumberedName(name, number));
    return name;
  }
  void MakePieces(int count) {
    WriteFileBytes(gLogOutputFile, {});
    for (int n = 0; n < count; ++n) WriteFileBytes(Piece(n), Pattern(10));
    gLogFileNumber = count;
  }
  void Script(const std::string& path, const std::string& body) {
    WriteFileBytes(path, Bytes(body.begin(), body.end()));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // A program that appends its argument to "record" and exits with the
  // status written in "status".
  std::string Verdict() {
    const std::string program = dir_.File("take");
    Script(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                        dir_.File("record") + "'\nexit $(cat '" +
                        dir_.File("status") + "')\n");
    SetStatus(0);
    return program;
  }
  void SetStatus(int status) {
    const std::string text = std::to_string(status) + "\n";
    WriteFileBytes(dir_.File("status"), Bytes(text.begin(), text.end()));
  }
  std::vector<std::string> Recorded() const {
    const Bytes got = ReadFileBytes(dir_.File("record"));
    std::istringstream lines(std::string(got.begin(), got.end()));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // Waits for the running hand-over to end and reaps it, starting nothing.
  static void AwaitEnd(HandOvers& handovers) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!handovers.Idle() && std::chrono::steady_clock::now() < deadline) {
      handovers.Reap();
      if (!handovers.Idle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_TRUE(handovers.Idle()) << "a hand-over still runs";
  }
  TempDir dir_;
  CountedEvents events_;
};

TEST(OwedSchedule, EachPieceWaitsItsOwnDelayAndTheOldestDueGoesFirst) {
  OwedPieces owed;
  EXPECT_EQ(owed.Due(0), -1);
  // 7 fails first (a second), 3 on its third try (four seconds).
  ASSERT_TRUE(owed.Fail(7, 0, 10000));
  ASSERT_TRUE(owed.Fail(3, 2000, 10000));
  EXPECT_EQ(owed.NextDueMs(), 11000);
  EXPECT_EQ(owed.Due(10999), -1);
  // The older piece is not due: the due one behind it goes.
  ASSERT_EQ(owed.Due(11000), 0);
  EXPECT_EQ(owed.At(owed.Due(11000)).Number, 7);
  EXPECT_EQ(owed.At(owed.Due(14000)).Number, 3);
  const OwedPieces::Entry taken = owed.Take(owed.Due(14000));
  EXPECT_EQ(taken.Number, 3);
  EXPECT_EQ(taken.DelayMs, 4000);
  EXPECT_EQ(owed.Count(), 1);
  // Doubling stops at five minutes.
  const struct {
    int delay_ms, next_ms;
  } rows[] = {{0, 1000},        {1000, 2000},     {128000, 256000},
              {256000, 300000}, {300000, 300000}, {150000, 300000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay_ms);
    EXPECT_EQ(OwedPieces::NextDelay(row.delay_ms), row.next_ms);
  }
  for (int n = 1; n < OwedPieces::kMax; ++n)
    ASSERT_TRUE(owed.Fail(100 + n, 0, 0));
  EXPECT_TRUE(owed.Full());
  EXPECT_FALSE(owed.Fail(200, 0, 0));
  owed.AllDue(5);
  EXPECT_EQ(owed.NextDueMs(), 5);
}

// Programs that cannot be started and programs that fail, with 1, 2 and 32
// pieces owed: every call starts one program at most, each piece is tried
// once when it falls due and not before, and once the program works every
// owed piece goes, once.
TEST_F(Retries, AProgramThatCannotStartOrFailsIsTriedOnItsScheduleOnly) {
  enum class Kind {
    kMissing,
    kNotExecutable,
    kDirectory,
    kExitOne,
    kUploadThenFail,
    kRemovedBetweenTries
  };
  const struct {
    const char* name;
    Kind kind;
    const char* report;
  } programs[] = {
      {"missing", Kind::kMissing, "No such file or directory"},
      {"not executable", Kind::kNotExecutable, "Permission denied"},
      {"a directory", Kind::kDirectory, "Permission denied"},
      {"exit 1", Kind::kExitOne, "exit status 1"},
      {"uploads then fails", Kind::kUploadThenFail, "exit status 1"},
      {"removed between tries", Kind::kRemovedBetweenTries, "exit status 1"},
  };
  for (const auto& row : programs) {
    for (const int pieces : {1, 2, 32}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(pieces) +
                   " owed");
      TempDir store;
      events_.ended.clear();
      gMonotonicMs = 1000;
      unlink(dir_.File("record").c_str());
      MakePieces(pieces);
      const std::string program = dir_.File("ship");
      unlink(program.c_str());
      rmdir(program.c_str());
      // The working program copies its piece to the store and records it.
      const std::string works = "#!/bin/sh\ncp -- \"$1\" '" + store.path() +
                                "/' && printf '%s\\n' \"$1\" >> '" +
                                dir_.File("record") + "'\n";
      switch (row.kind) {
        case Kind::kMissing:
          break;
        case Kind::kNotExecutable:
          Script(program, works);
          ASSERT_EQ(chmod(program.c_str(), 0644), 0);
          break;
        case Kind::kDirectory:
          ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
          break;
        case Kind::kExitOne:
          Script(program, "#!/bin/sh\nexit 1\n");
          break;
        case Kind::kUploadThenFail:
          Script(program,
                 "#!/bin/sh\ncp -- \"$1\" '" + store.path() + "/'\nexit 1\n");
          break;
        case Kind::kRemovedBetweenTries:
          Script(program, "#!/bin/sh\nexit 1\n");
          break;
      }
      Settings options;
      ASSERT_TRUE(CopyBounded(options.HandOverProgram, program.c_str()));
      std::string printed;
      {
        HandOvers handovers(options, events_, 0, ReadKeptState(options));
        printed = CaptureStdout([&] {
          // The first try of every piece, one program a call.
          for (int call = 0; call < pieces; ++call) {
            handovers.Poll();
            AwaitEnd(handovers);
            EXPECT_EQ(events_.ended.size(), static_cast<size_t>(call + 1))
                << "not one try a call";
          }
          if (row.kind == Kind::kRemovedBetweenTries) unlink(program.c_str());
          // Nothing is due: calls at the same time try nothing.
          for (int call = 0; call < 50; ++call) {
            handovers.Poll();
            AwaitEnd(handovers);
          }
          EXPECT_EQ(events_.owed, pieces);
          EXPECT_EQ(events_.ended.size(), static_cast<size_t>(pieces));
          gMonotonicMs = 1999;
          handovers.Poll();
          EXPECT_EQ(events_.ended.size(), static_cast<size_t>(pieces));
          // A second after the first tries: each piece once, then nothing
          // until two seconds later.
          gMonotonicMs = 2000;
          for (int call = 0; call < pieces + 20; ++call) {
            handovers.Poll();
            AwaitEnd(handovers);
          }
          EXPECT_EQ(events_.ended.size(), static_cast<size_t>(2 * pieces));
          gMonotonicMs = 3999;
          handovers.Poll();
          AwaitEnd(handovers);
          EXPECT_EQ(events_.ended.size(), static_cast<size_t>(2 * pieces));
          // The program works from now: at the next due time every owed
          // piece goes, once.
          unlink(program.c_str());
          rmdir(program.c_str());
          Script(program, works);
          gMonotonicMs = 4000;
          for (int call = 0; call < pieces + 20; ++call) {
            handovers.Poll();
            AwaitEnd(handovers);
          }
          EXPECT_EQ(handovers.Done(), pieces);
          EXPECT_EQ(events_.owed, 0);
        });
      }
      EXPECT_NE(printed.find("Hand-over of " + Piece(0) +
                             " failed: " + row.report + " \nHand-over of " +
                             Piece(0) + " owed: next try in 1 s \n"),
                std::string::npos)
          << printed;
      EXPECT_NE(printed.find("Hand-over of " + Piece(pieces - 1) +
                             " owed: next try in 2 s \n"),
                std::string::npos)
          << printed;
      std::vector<std::string> shipped = Recorded();
      std::sort(shipped.begin(), shipped.end());
      std::vector<std::string> expected;
      for (int n = 0; n < pieces; ++n) expected.push_back(Piece(n));
      EXPECT_EQ(shipped, expected);
      for (int n = 0; n < pieces; ++n) {
        const std::string name = Piece(n);
        EXPECT_TRUE(FileExists(store.File(name.substr(name.rfind('/') + 1))));
      }
    }
  }
}

// Any order of due times, failures and successes on a wrapped clock: no
// piece is skipped, tried before it is due, tried again once handed over,
// or tried while another try runs; new pieces start in order.
TEST_F(Retries, RandomFailuresNeverSkipATryEarlyOrTwiceAPiece) {
  const std::string program = Verdict();
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    unlink(dir_.File("record").c_str());
    events_.ended.clear();
    long long now = 1000;
    gMonotonicMs = now;
    const int pieces = 3 + static_cast<int>(random() % 40);
    MakePieces(pieces);
    Settings options;
    ASSERT_TRUE(CopyBounded(options.HandOverProgram, program.c_str()));
    std::map<std::string, long long> due;  // failed: not before
    std::map<std::string, int> delay;      // its last wait
    std::set<std::string> done;
    size_t seen = 0;
    int next_new = 0;
    HandOvers handovers(options, events_, 0, ReadKeptState(options));
    (void)CaptureStdout([&] {
      for (int step = 0; step < 400 && static_cast<int>(done.size()) < pieces;
           ++step) {
        // Mostly small steps, now and then minutes.
        const auto move = random() % 10;
        now += static_cast<long long>(move < 5   ? 0
                                      : move < 9 ? random() % 3000
                                                 : random() % 400000);
        gMonotonicMs = now;
        // Fails more often early, then works.
        const bool fail = step < 200 ? random() % 3 != 0 : random() % 5 == 0;
        SetStatus(fail ? 1 : 0);
        ASSERT_TRUE(handovers.Idle());
        handovers.Poll();
        AwaitEnd(handovers);
        const std::vector<std::string> tries = Recorded();
        ASSERT_LE(tries.size(), seen + 1) << "more than one try a call";
        if (tries.size() == seen) continue;
        const std::string piece = tries.back();
        seen = tries.size();
        ASSERT_EQ(done.count(piece), 0u) << piece << " tried after it went";
        if (due.count(piece) == 0) {
          ASSERT_EQ(piece, Piece(next_new)) << "new pieces start in order";
          ++next_new;
        } else {
          ASSERT_GE(now, due[piece]) << piece << " tried early";
        }
        if (fail) {
          delay[piece] =
              OwedPieces::NextDelay(due.count(piece) ? delay[piece] : 0);
          due[piece] = now + delay[piece];
        } else {
          const bool was_owed = due.count(piece) != 0;
          due.erase(piece);
          done.insert(piece);
          // A try again that works makes the rest due at once.
          if (was_owed) {
            for (auto& each : due) each.second = std::min(each.second, now);
          }
        }
      }
      // The program works from now on: everything left goes.
      SetStatus(0);
      for (int call = 0; call < 2 * pieces + 40; ++call) {
        now += 300000;
        gMonotonicMs = now;
        handovers.Poll();
        AwaitEnd(handovers);
      }
    });
    std::vector<std::string> tries = Recorded();
    std::set<std::string> all(tries.begin(), tries.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(pieces)) << "a piece skipped";
    EXPECT_EQ(handovers.Done(), pieces);
    EXPECT_EQ(events_.owed, 0);
  }
}

}  // namespace
