// Captures left alone for days: a piece count, a free-space floor, earlier
// runs kept, closed pieces handed off, a received-bytes limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_value.h"

namespace {

std::string Numbered(const std::string& name, int n, const std::string& ext) {
  char digits[16];
  snprintf(digits, sizeof(digits), "_%02d.", n);
  return name + digits + ext;
}

std::string Arrow(int n) {
  return "dm_log.bin -> " + Numbered("dm_log", n, "bin") + "\n";
}

// The numbered pieces that are left, from the lowest number from on, then
// the active file; the lowest number in *first.
Bytes PiecesLeft(const std::string& dir, int* first, int* count, int from = 0) {
  int n = from;
  while (n < 100000 && !FileExists(dir + "/" + Numbered("dm_log", n, "bin"))) {
    ++n;
  }
  *first = n;
  Bytes all;
  for (; FileExists(dir + "/" + Numbered("dm_log", n, "bin")); ++n) {
    const Bytes piece = ReadFileBytes(dir + "/" + Numbered("dm_log", n, "bin"));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  *count = n - *first;
  const Bytes active = ReadFileBytes(dir + "/dm_log.bin");
  all.insert(all.end(), active.begin(), active.end());
  return all;
}

Bytes Tail(const Bytes& data, size_t n) {
  return Bytes(data.end() - static_cast<long>(std::min(n, data.size())),
               data.end());
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// Whether process Pid ends (gone, or a zombie nobody reaped) within ten
// seconds, or within Looks looks 10 ms apart.
bool AwaitProcessEnd(pid_t pid, int looks = 1000) {
  for (int i = 0; i < looks; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() &&
        text[end + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const std::string kSplit1K =
    "Set 1K bytes as the desired size for splitting the log file.\n";

TEST(LongRun, APieceCountWithEarlierRunsKeepsTheNewestOfTheSequence) {
  TempDir dir;
  // An earlier run's pieces and active file, and files that are not pieces.
  WriteFileBytes(dir.File("dm_log_00.bin"), Pattern(1000, 1));
  WriteFileBytes(dir.File("dm_log_01.bin"), Pattern(1000, 2));
  WriteFileBytes(dir.File("dm_log.bin"), Pattern(500, 3));
  WriteFileBytes(dir.File("dm_log_7.bin"), Pattern(10, 4));
  WriteFileBytes(dir.File("notes.txt"), Pattern(10, 5));
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-mn", "2", "-a"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(6000, 6);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  // The earlier active file became piece 02; this run made 03 to 07. The
  // folder's sequence is one: the newest two are kept, whichever run made
  // them, and files of other names are never touched.
  const auto removed = [](int n) {
    return "Removed " + Numbered("dm_log", n, "bin") + " to keep 2 pieces \n";
  };
  EXPECT_EQ(program.output(),
            kBanner + kSplit1K + Arrow(2) + Announce("dm_log.bin") +
                removed(0) + Arrow(3) + removed(1) + Arrow(4) + removed(2) +
                Arrow(5) + removed(3) + Arrow(6) + removed(4) + Arrow(7) +
                removed(5) + Total(data.size()));
  for (const auto& kept :
       {"dm_log_06.bin", "dm_log_07.bin", "dm_log_7.bin", "notes.txt"}) {
    EXPECT_TRUE(FileExists(dir.File(kept))) << kept;
  }
  for (int n = 0; n <= 5; ++n) {
    EXPECT_FALSE(FileExists(dir.File(Numbered("dm_log", n, "bin")))) << n;
  }
  int first = 0, count = 0;
  EXPECT_EQ(DescribeDifference(Tail(data, 3000),
                               PiecesLeft(dir.path(), &first, &count)),
            "");
  EXPECT_EQ(first, 6);
  EXPECT_EQ(count, 2);
}

TEST(LongRun, ThreeRunsInOneFolderLeaveOneOrderedSequence) {
  TempDir dir;
  Bytes all;
  for (unsigned run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-a"}, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(2500, 10 + run);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    all.insert(all.end(), data.begin(), data.end());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
  }
  int pieces = 0;
  EXPECT_EQ(DescribeDifference(
                all, CapturedStream(dir.path(), "dm_log", "bin", &pieces)),
            "");
  // Two pieces a run, and each earlier active file closed as a piece.
  EXPECT_EQ(pieces, 8);
}

TEST(LongRun, AFreeSpaceFloorKeepsTheNewestBytesOfTenTimesTheDisk) {
  SmallFs fs("size=4m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "256", "-free", "1"},
                  fs.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(40 << 20, 20);
  modem.Write(data);
  ASSERT_TRUE(modem.WaitDrained(60000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const std::string out = program.output();
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed dm_log_00.bin to keep 1M bytes free \n"),
            std::string::npos);
  int first = 0, count = 0;
  const Bytes left = PiecesLeft(fs.path(), &first, &count);
  EXPECT_GT(first, 100);
  EXPECT_GE(count, 1);
  EXPECT_EQ(DescribeDifference(Tail(data, left.size()), left), "");
}

// The service's command (-a with a floor) where an earlier run has filled
// the disk: the earlier run's pieces go first and the capture goes on; it
// never ends with the full-disk status.
TEST(LongRun, AFloorWithEarlierRunsRemovesTheirPiecesInsteadOfStopping) {
  SmallFs fs("size=4m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  Bytes all;
  for (unsigned run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    // The first run leaves 2.5 MiB of pieces, without a floor of its own.
    std::vector<std::string> args = {"-p", modem.slave_path(), "-mf", "256",
                                     "-a"};
    if (run == 1) args.insert(args.end(), {"-free", "1"});
    Program program(args, fs.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(run == 0 ? 2560 << 10 : 6 << 20, 50 + run);
    modem.Write(data);
    ASSERT_TRUE(modem.WaitDrained(60000));
    all.insert(all.end(), data.begin(), data.end());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    if (run == 1) {
      const std::string out = program.output();
      EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
      EXPECT_EQ(out.find("no piece of this run left"), std::string::npos)
          << out;
      EXPECT_NE(out.find("Removed dm_log_00.bin to keep 1M bytes free \n"),
                std::string::npos)
          << out;
    }
  }
  // Every piece of the first run is gone, the newest bytes of both left.
  int first = 0, count = 0;
  const Bytes left = PiecesLeft(fs.path(), &first, &count);
  EXPECT_GT(first, 10);
  EXPECT_GE(count, 1);
  EXPECT_EQ(DescribeDifference(Tail(all, left.size()), left), "");
}

TEST(LongRun, WithEarlierRunsThePieceCountIsTheFoldersWholeSequence) {
  TempDir dir;
  Bytes all;
  for (unsigned run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-a", "-mn", "3"},
                    dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(2500, 30 + run);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    all.insert(all.end(), data.begin(), data.end());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
  }
  // Eight pieces in all (two a run, and each earlier active file): the
  // newest three are left, whichever run made them.
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(FileExists(dir.File(Numbered("dm_log", n, "bin"))), n >= 5) << n;
  }
  int first = 0, count = 0;
  const Bytes left = PiecesLeft(dir.path(), &first, &count);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DescribeDifference(Tail(all, left.size()), left), "");
}

TEST(LongRun, AHandOverHasAProcessGroupOfItsOwnAndNoKeyboard) {
  // A Ctrl-C for the capture must not reach the hand-over, nor may the
  // hand-over read the keys meant for the capture; what it makes is no
  // more for others to read than the capture's files.
  TempDir dir;
  WriteScript(dir.File("who"),
              "read -r _ _ _ _ group _ < /proc/$$/stat\n"
              "echo \"$$ $group $(readlink /proc/self/fd/0) $(umask)\" > "
              "\"$1.who\"\n");
  PtyPair modem;
  Launch launch;
  launch.stdin_kind = StdinKind::kPty;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-z", dir.File("who")},
                  dir.path(), launch);
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const pid_t capture_group = getpgid(program.pid());
  ASSERT_TRUE(FeedInSteps(modem, Pattern(1500, 9), 1000));
  const std::string who = dir.File(Numbered("dm_log", 0, "bin") + ".who");
  for (int i = 0; i < 2000 && ReadFileBytes(who).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const Bytes raw = ReadFileBytes(who);
  std::istringstream fields(std::string(raw.begin(), raw.end()));
  long pid = 0, group = 0;
  std::string input, mask;
  ASSERT_TRUE(fields >> pid >> group >> input >> mask) << program.output();
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(capture_group));
  EXPECT_EQ(input, "/dev/null");
  // The test's own umask with 027 added.
  const mode_t own = umask(022);
  umask(own);
  EXPECT_EQ(std::stoul(mask, nullptr, 8), own | 027u) << mask;
}

TEST(LongRun, APieceAHandOverRenamedStaysInTheSequence) {
  TempDir dir;
  // As a compressing hand-over leaves it: another suffix, same number.
  WriteScript(dir.File("pack"), "mv -- \"$1\" \"$1.gz\"\n");
  for (unsigned run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-a", "-mn", "2",
                     "-z", dir.File("pack")},
                    dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    ASSERT_TRUE(FeedInSteps(modem, Pattern(2500, 40 + run), 1000));
    // The second run numbers on after the renamed pieces: 00 and 01 were
    // the first run's, 02 its active file.
    ASSERT_TRUE(program.WaitForOutput(run == 0 ? Arrow(1) : Arrow(4)))
        << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    if (run == 1) {
      const std::string out = program.output();
      EXPECT_NE(out.find(Arrow(2)), std::string::npos) << out;
      for (int n = 0; n <= 2; ++n) {
        EXPECT_NE(out.find("Removed " + Numbered("dm_log", n, "bin") +
                           ".gz to keep 2 pieces \n"),
                  std::string::npos)
            << out;
      }
    }
  }
  for (int n = 0; n <= 4; ++n) {
    EXPECT_EQ(FileExists(dir.File(Numbered("dm_log", n, "bin") + ".gz")),
              n >= 3)
        << n;
  }
  // The active file waits for the next start, which closes it as a piece
  // and hands it over under its number.
  EXPECT_EQ(ReadFileBytes(dir.File("dm_log.bin")).size(), 500u);
  EXPECT_FALSE(FileExists(dir.File("dm_log.bin.gz")));
}

TEST(LongRun, APieceCountFindsPiecesAHandOverRenamedWithoutEarlierRuns) {
  TempDir dir;
  WriteScript(dir.File("pack"), "mv -- \"$1\" \"$1.gz\"\n");
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-mn", "2", "-z",
                   dir.File("pack")},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  ASSERT_TRUE(FeedInSteps(modem, Pattern(4500, 43), 1000));
  ASSERT_TRUE(program.WaitForOutput("Removed " + Numbered("dm_log", 1, "bin") +
                                    ".gz to keep 2 pieces \n"))
      << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_NE(program.output().find("Removed " + Numbered("dm_log", 0, "bin") +
                                  ".gz to keep 2 pieces \n"),
            std::string::npos);
  for (int n = 0; n <= 3; ++n) {
    EXPECT_EQ(FileExists(dir.File(Numbered("dm_log", n, "bin") + ".gz")),
              n >= 2)
        << n;
  }
}

TEST(LongRun, NumberingNeverGoesBackWhenTheHandOverMovesPiecesAway) {
  // Whatever happens to the hand-over state between runs, no name is given
  // twice: every source of the number is taken, the highest wins. When the
  // state or its copy is lost and neither was read, the start is refused
  // with the number to go on from, and following its words goes on
  // without a name given twice.
  enum class Damage {
    kNone,
    kCut,
    kRandom,
    kZeros,
    kDirectory,
    kLink,
    kBoth,
    kCopyCutStateMissing,
    kForeignStateNoCopy,
    kBothCutAPieceOwed,
    kOlderBackup,
  };
  const struct {
    const char* what;
    Damage damage;
    bool refused;
  } rows[] = {
      {"kept", Damage::kNone, false},
      {"cut short", Damage::kCut, false},
      {"random bytes", Damage::kRandom, false},
      {"zeros", Damage::kZeros, false},
      {"a directory at its name", Damage::kDirectory, false},
      {"a link of ours at its name", Damage::kLink, false},
      {"the state and its copy", Damage::kBoth, true},
      {"no state, its copy cut short", Damage::kCopyCutStateMissing, true},
      {"another user's state, no copy", Damage::kForeignStateNoCopy, true},
      {"both cut short, an owed piece left", Damage::kBothCutAPieceOwed, true},
      {"both restored from an older backup", Damage::kOlderBackup, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.damage == Damage::kForeignStateNoCopy && geteuid() != 0) continue;
    TempDir dir;
    const std::string store = dir.File("store");
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    // Ships each piece to the store and deletes it, as most shipping
    // scripts do; a name the store already holds is marked. While fail
    // exists, piece 00 fails and stays behind, owed.
    WriteScript(dir.File("ship"), "case \"$1\" in *_00.*) [ -e '" +
                                      dir.File("fail") +
                                      "' ] && exit 3;; esac\n"
                                      "to='" +
                                      store +
                                      "'/\"${1##*/}\"\n"
                                      "[ -e \"$to\" ] && touch '" +
                                      dir.File("twice") +
                                      "'\n"
                                      "cp -- \"$1\" \"$to\" && rm -- \"$1\"\n");
    if (row.damage == Damage::kBothCutAPieceOwed) {
      WriteFileBytes(dir.File("fail"), {});
    }
    const std::string state = dir.File("dm_log.handover");
    const std::string copy = state + ".last";
    const std::string stale = state + ".newAbC123";
    Bytes all;
    for (unsigned run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 1) {
        unlink(dir.File("fail").c_str());
        // A temporary name a kill left while the state was saved.
        WriteFileBytes(stale, {});
      }
      // The backup taken after the first run comes back before the third.
      if (run == 1 && row.damage == Damage::kOlderBackup) {
        WriteFileBytes(state + ".old", ReadFileBytes(state));
        WriteFileBytes(copy + ".old", ReadFileBytes(copy));
      } else if (run == 2 && row.damage == Damage::kOlderBackup) {
        ASSERT_EQ(rename((state + ".old").c_str(), state.c_str()), 0);
        ASSERT_EQ(rename((copy + ".old").c_str(), copy.c_str()), 0);
      }
      if (run > 0 && row.damage != Damage::kNone) {
        const Bytes random = Pattern(300, 60 + run);
        const Bytes zeros(65536, 0);
        const std::string cut = "next 3 running -1 la";
        switch (row.damage) {
          case Damage::kCut:
            WriteFileBytes(state, Bytes(cut.begin(), cut.end()));
            break;
          case Damage::kRandom:
          case Damage::kBoth:
            WriteFileBytes(state, random);
            break;
          case Damage::kZeros:
            WriteFileBytes(state, zeros);
            break;
          case Damage::kDirectory:
            unlink(state.c_str());
            mkdir(state.c_str(), 0755);
            break;
          case Damage::kLink:
            unlink(state.c_str());
            ASSERT_EQ(symlink("/dev/null", state.c_str()), 0);
            break;
          case Damage::kCopyCutStateMissing:
            unlink(state.c_str());
            WriteFileBytes(copy, Bytes(cut.begin() + 10, cut.end()));
            break;
          case Damage::kForeignStateNoCopy:
            ASSERT_EQ(chown(state.c_str(), UnusedUid(), UnusedUid()), 0);
            unlink(copy.c_str());
            break;
          case Damage::kBothCutAPieceOwed:
            WriteFileBytes(state, Bytes(cut.begin(), cut.end()));
            WriteFileBytes(copy, Bytes(cut.begin(), cut.begin() + 3));
            break;
          case Damage::kNone:
          case Damage::kOlderBackup:
            break;
        }
        if (row.damage == Damage::kBoth) WriteFileBytes(copy, random);
      }
      PtyPair modem;
      const std::vector<std::string> argv = {"-p",
                                             modem.slave_path(),
                                             "-mf",
                                             "1",
                                             "-a",
                                             "-z",
                                             dir.File("ship"),
                                             "-j",
                                             dir.File("journal.jsonl")};
      if (row.refused && run > 0) {
        Program refused(argv, dir.path());
        EXPECT_EQ(refused.Wait(), 254);
        // The last piece the journal shows, and the line that goes on
        // after it.
        const int past = 3 * static_cast<int>(run) - 1;
        const std::string line =
            "echo 'last " + std::to_string(past) + "' > dm_log.handover.last";
        EXPECT_NE(refused.output().find(
                      "Hand-over state of dm_log.bin lost; the last piece any "
                      "source shows is " +
                      Numbered("dm_log", past - 1, "bin") +
                      ": to number on after it, " + line +
                      " (numbering from 00 again would give the store's names "
                      "to other bytes) \n"),
                  std::string::npos)
            << refused.output();
        ASSERT_EQ(system(("cd '" + dir.path() + "' && " + line).c_str()), 0);
      }
      Program program(argv, dir.path());
      ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
      if (run == 1) {
        EXPECT_FALSE(FileExists(stale));
      }
      const Bytes data = Pattern(2500, 50 + run);
      ASSERT_TRUE(FeedInSteps(modem, data, 1000));
      all.insert(all.end(), data.begin(), data.end());
      // Each run closes the active file the one before left, then two
      // pieces of its own: three numbers a run, never one used before.
      const int last = run == 0 ? 1 : 3 * static_cast<int>(run) + 1;
      ASSERT_TRUE(program.WaitForOutput(Arrow(last))) << program.output();
      program.Signal(SIGTERM);
      EXPECT_EQ(program.Wait(), 0);
      if (row.damage == Damage::kDirectory && run > 0) {
        EXPECT_NE(program.output().find(
                      "Hand-over state dm_log.handover cannot be saved: Is a "
                      "directory \n"),
                  std::string::npos)
            << program.output();
      }
    }
    EXPECT_FALSE(FileExists(dir.File("twice")));
    const int pieces = 8;
    Bytes stored;
    for (int n = 0; n < pieces; ++n) {
      const std::string piece = store + "/" + Numbered("dm_log", n, "bin");
      ASSERT_TRUE(FileExists(piece)) << n;
      const Bytes bytes = ReadFileBytes(piece);
      stored.insert(stored.end(), bytes.begin(), bytes.end());
    }
    EXPECT_FALSE(FileExists(store + "/" + Numbered("dm_log", pieces, "bin")));
    const Bytes active = ReadFileBytes(dir.File("dm_log.bin"));
    stored.insert(stored.end(), active.begin(), active.end());
    EXPECT_EQ(DescribeDifference(all, stored), "");
  }
}

TEST(LongRun, HandOversGoOnAcrossRunsAKilledOneIsDoneAgain) {
  TempDir dir;
  const std::string store = dir.File("store");
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  const std::string hold = dir.File("hold");
  // Copies each piece to the store; blocks while hold exists, its pid in
  // hold.pid, so that a run can be killed in the middle of a hand-over,
  // and then starts a child of its own (its pid in hold.child), which a
  // kill of the capture does not reach.
  WriteScript(dir.File("ship"), "echo $$ > '" + hold +
                                    ".pid'\n"
                                    "if [ -e '" +
                                    hold +
                                    "' ]; then sleep 60 & "
                                    "echo $! > '" +
                                    hold +
                                    ".child'; fi\n"
                                    "while [ -e '" +
                                    hold +
                                    "' ]; do sleep 0.02; done\n"
                                    "cp -- \"$1\" '" +
                                    store + "/'\n");
  const std::string journal = dir.File("journal.jsonl");
  const std::vector<std::string> args = {
      "-mf", "1", "-a", "-z", dir.File("ship"), "-j", journal};
  Bytes all;
  {
    // The first run is killed while 00 is being handed over and 01 waits.
    WriteFileBytes(hold, {});
    PtyPair modem;
    std::vector<std::string> run1 = {"-p", modem.slave_path()};
    run1.insert(run1.end(), args.begin(), args.end());
    Program program(run1, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(2500, 70);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    all.insert(all.end(), data.begin(), data.end());
    ASSERT_TRUE(program.WaitForOutput(Arrow(1))) << program.output();
    for (int i = 0; i < 1000 && !FileExists(hold + ".pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(FileExists(hold + ".pid"));
    for (int i = 0; i < 1000 && ReadFileBytes(hold + ".child").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The active file's bytes reach the disk within a second; a kill
    // before that would lose them, as it loses any buffered second.
    for (int i = 0;
         i < 1000 && ReadFileBytes(dir.File("dm_log.bin")).size() < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ReadFileBytes(dir.File("dm_log.bin")).size(), 500u);
    program.Signal(SIGKILL);
    EXPECT_EQ(program.Wait(), 1000 + SIGKILL);
    // The hand-over dies with the capture, which the next start repeats:
    // never two of one piece at once.
    const Bytes pid_text = ReadFileBytes(hold + ".pid");
    const pid_t held = std::stoi(std::string(pid_text.begin(), pid_text.end()));
    EXPECT_TRUE(AwaitProcessEnd(held)) << "the hand-over outlived its capture";
    kill(held, SIGKILL);
  }
  const Bytes child_text = ReadFileBytes(hold + ".child");
  const pid_t child =
      std::stoi(std::string(child_text.begin(), child_text.end()));
  EXPECT_EQ(kill(child, 0), 0) << "the hand-over's child ended with the kill";
  ASSERT_EQ(unlink(hold.c_str()), 0);
  for (unsigned run = 1; run < 3; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    std::vector<std::string> next = {"-p", modem.slave_path()};
    next.insert(next.end(), args.begin(), args.end());
    Program program(next, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    // Ended by the start, before the piece was handed over again.
    if (run == 1) {
      EXPECT_TRUE(AwaitProcessEnd(child, 1))
          << "the killed hand-over's child outlived the next start";
      kill(child, SIGKILL);
    }
    if (run == 1) {
      const Bytes data = Pattern(1500, 71);
      ASSERT_TRUE(FeedInSteps(modem, data, 1000));
      all.insert(all.end(), data.begin(), data.end());
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
  }
  // Every byte reached the store once, in numbered pieces 00 to 04: the
  // killed run's two pieces and its active file, the second run's piece and
  // its active file, closed by the third start.
  Bytes stored;
  for (int n = 0; n <= 4; ++n) {
    const Bytes piece =
        ReadFileBytes(store + "/" + Numbered("dm_log", n, "bin"));
    stored.insert(stored.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(DescribeDifference(all, stored), "");
  // 00 was cut short by the kill: handed over again, and the journal says
  // so.
  const std::vector<JsonValue> records = ReadJournal(journal);
  const auto again = OfType(records, "handover-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["name"].Str(), "dm_log_00.bin");
  std::vector<std::string> handed;
  for (const JsonValue& record : OfType(records, "handover")) {
    handed.push_back(record["name"].Str());
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"dm_log_00.bin", "dm_log_01.bin",
                                              "dm_log_02.bin", "dm_log_03.bin",
                                              "dm_log_04.bin"}));
}

TEST(LongRun, ASlowHandOverNeverEndsTheCaptureAtTheFloor) {
  SmallFs fs("size=3m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  TempDir dir;
  const std::string hold = dir.File("hold");
  WriteFileBytes(hold, {});
  WriteScript(dir.File("slow"),
              "while [ -e '" + hold + "' ]; do sleep 0.05; done\n");
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "256", "-free", "1", "-z",
                   dir.File("slow"), "-j", dir.File("journal.jsonl")},
                  fs.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(6 << 20, 50);
  ASSERT_TRUE(FeedInSteps(modem, data, 64 << 10));
  ASSERT_EQ(unlink(hold.c_str()), 0);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const std::string out = program.output();
  EXPECT_EQ(out.find("no piece of this run left"), std::string::npos) << out;
  // The piece under the running hand-over stays while others can go: the
  // ones after it go before their hand-over, a hole left behind it.
  EXPECT_EQ(out.find("Removed dm_log_00.bin"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed dm_log_01.bin before its hand-over to keep 1M "
                     "bytes free \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.size() - Total(data.size()).size()),
            Total(data.size()));
  const Bytes held = ReadFileBytes(fs.path() + "/dm_log_00.bin");
  EXPECT_EQ(
      DescribeDifference(Bytes(data.begin(), data.begin() + (256 << 10)), held),
      "");
  int first = 0, count = 0;
  const Bytes left = PiecesLeft(fs.path(), &first, &count, 1);
  EXPECT_GT(first, 1);
  EXPECT_EQ(DescribeDifference(Tail(data, left.size()), left), "");
  const Bytes text = ReadFileBytes(dir.File("journal.jsonl"));
  EXPECT_NE(std::string(text.begin(), text.end())
                .find("\"reason\":\"free-space-before-handover\""),
            std::string::npos);
}

TEST(LongRun, TheBudgetNeverTakesThePieceUnderARunningHandOver) {
  // A hand-over slower than the pieces ships them to a store while the
  // floor (-free on a small filesystem) or the count (-mn) removes pieces.
  // No hand-over loses its piece under it, nothing goes without a record,
  // and every byte not removed is in the folder or the store.
  const struct {
    const char* what;
    const char* fs;
    std::vector<std::string> args;
    // The hand-over deletes the piece once it is in the store.
    bool moves;
  } rows[] = {
      {"-free with a moving hand-over", "size=2m", {"-free", "1"}, true},
      {"-mn with a copying hand-over", "size=64m", {"-mn", "3"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SmallFs fs(row.fs);
    if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    TempDir dir;
    const std::string store = dir.File("store");
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    WriteScript(dir.File("ship"), "sleep 0.3\ncp -- \"$1\" '" + store +
                                      "/' || exit 7\n" +
                                      (row.moves ? "rm -- \"$1\"\n" : ""));
    const std::string journal = dir.File("journal.jsonl");
    PtyPair modem;
    std::vector<std::string> args = {"-p", modem.slave_path(), "-mf", "32",
                                     "-z", dir.File("ship"),   "-j",  journal};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Program program(args, fs.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(3 << 19, 71);
    ASSERT_TRUE(FeedInSteps(modem, data, 64 << 10));
    // The second stop ends the wait for the hand-overs left.
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.WaitForOutput("Waiting for the hand-over of"))
        << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.output();
    const std::vector<JsonValue> records = ReadJournal(journal);
    std::set<std::string> removed;
    for (const JsonValue& record : OfType(records, "removed")) {
      removed.insert(record["name"].Str());
    }
    EXPECT_FALSE(removed.empty()) << program.output();
    for (const JsonValue& record : OfType(records, "handover")) {
      const std::string& result = record["result"].Str();
      EXPECT_TRUE(result == "ok" || result == "left" ||
                  (result == "stopped" && row.moves))
          << record["name"].Str() << " " << result;
    }
    size_t pieces = 0;
    for (const JsonValue& record : OfType(records, "piece")) {
      const std::string& name = record["name"].Str();
      SCOPED_TRACE(name);
      if (removed.count(name) > 0) continue;
      ++pieces;
      const std::string in_store = store + "/" + name;
      const Bytes kept = ReadFileBytes(
          FileExists(in_store) ? in_store : fs.path() + "/" + name);
      const auto start = static_cast<long>(record["start"].U64());
      const auto bytes = static_cast<long>(record["bytes"].U64());
      ASSERT_LE(start + bytes, static_cast<long>(data.size()));
      EXPECT_EQ(
          DescribeDifference(
              Bytes(data.begin() + start, data.begin() + start + bytes), kept),
          "");
    }
    EXPECT_GT(pieces, 0u);
  }
}

TEST(LongRun, AFloorThatNoPieceCanKeepEndsTheCaptureCleanly) {
  SmallFs fs("size=2m");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  PtyPair modem;
  // A piece of 4 MiB never closes on a 2 MiB disk: nothing to remove.
  Program program({"-p", modem.slave_path(), "-mf", "4096", "-free", "1"},
                  fs.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(4 << 20, 21);
  modem.Offer(data);
  EXPECT_EQ(program.Wait(), 254);
  const std::string out = program.output();
  EXPECT_NE(out.find("Free space of dm_log.bin below 1M bytes, no piece of "
                     "this run left to remove \n\nTotal log size "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  // Everything read is recorded: the total is the file.
  const Bytes captured = ReadFileBytes(fs.File("dm_log.bin"));
  EXPECT_GT(captured.size(), 0u);
  EXPECT_EQ(out.substr(out.size() - Total(captured.size()).size()),
            Total(captured.size()));
  EXPECT_EQ(DescribeDifference(
                Bytes(data.begin(),
                      data.begin() + static_cast<long>(captured.size())),
                captured),
            "");
}

TEST(LongRun, EveryPieceIsHandedOverOnceInOrderWithoutAShell) {
  TempDir dir;
  const std::string record = dir.File("record");
  WriteScript(dir.File("take"),
              "printf '%s\\n--\\n' \"$1\" >> '" + record + "'\n");
  // Spaces, quotes and a newline in every name handed over.
  const std::string name = "a b'c\"d\ne";
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-o", name + ".bin", "-mf", "1",
                   "-z", dir.File("take")},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(6000, 30);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  std::string expected;
  for (int n = 0; n < 5; ++n) expected += Numbered(name, n, "bin") + "\n--\n";
  expected += name + ".bin\n--\n";
  const Bytes got = ReadFileBytes(record);
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  EXPECT_EQ(DescribeDifference(data, CapturedStream(dir.path(), name, "bin")),
            "");
}

TEST(LongRun, AHandOverThatFailsIsReportedAndCostsNoByte) {
  TempDir dir;
  WriteScript(dir.File("fail"), "exit 3\n");
  WriteScript(dir.File("die"), "kill -9 $$\n");
  const struct {
    std::string program;
    std::string report;
  } rows[] = {
      {dir.File("fail"), "failed: exit status 3 \n"},
      {dir.File("die"), "failed: killed by signal 9 \n"},
      {dir.File("missing"), "failed: No such file or directory \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    TempDir work;
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-z", row.program},
                    work.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(3000, 31);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    ASSERT_TRUE(
        program.WaitForOutput("Hand-over of dm_log_01.bin " + row.report))
        << program.output();
    program.Signal(SIGTERM);
    // The exit status does not change.
    EXPECT_EQ(program.Wait(), 0);
    const std::string out = program.output();
    EXPECT_NE(out.find("Hand-over of dm_log_00.bin " + row.report),
              std::string::npos);
    EXPECT_NE(out.find("Hand-over of dm_log.bin " + row.report),
              std::string::npos);
    EXPECT_EQ(
        DescribeDifference(data, CapturedStream(work.path(), "dm_log", "bin")),
        "");
  }
}

TEST(LongRun, AProgramNamedWithoutASlashIsTheOneThePathLeadsTo) {
  // A name no system directory holds: only the directories put in front
  // of PATH can lead to it.
  const std::string program = "diagtap-test-take";
  TempDir dir;
  const std::string record = dir.File("record");
  for (const char* sub : {"bin", "empty", "shadow", "noexec"}) {
    ASSERT_EQ(mkdir(dir.File(sub).c_str(), 0755), 0) << sub;
  }
  WriteScript(dir.File("bin/" + program),
              "printf '%s\\n' \"$1\" >> '" + record + "'\n");
  // Searchable, so that it passes a look for an executable.
  ASSERT_EQ(mkdir(dir.File("shadow/" + program).c_str(), 0755), 0);
  WriteScript(dir.File("noexec/" + program), "exit 5\n");
  ASSERT_EQ(chmod(dir.File("noexec/" + program).c_str(), 0644), 0);
  const struct {
    const char* name;
    std::string path;
    std::string report;  // empty: every hand-over taken by bin's program
    // The program is in the capture's working directory, not in bin.
    bool in_work_dir = false;
  } rows[] = {
      // An empty entry would be the working directory, which may be a
      // folder anybody can write: never searched.
      {"an empty entry", ":" + dir.File("empty") + ":",
       "failed: No such file or directory \n", true},
      {"a relative entry", "empty:" + dir.File("empty") + ":",
       "failed: No such file or directory \n", true},
      {"found after a miss", dir.File("empty") + ":" + dir.File("bin") + ":",
       "", false},
      {"a directory of its name passed over",
       dir.File("shadow") + ":" + dir.File("bin") + ":", "", false},
      {"a file that cannot run passed over",
       dir.File("noexec") + ":" + dir.File("bin") + ":", "", false},
      {"nowhere on the path", dir.File("empty") + ":",
       "failed: No such file or directory \n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)unlink(record.c_str());
    TempDir work;
    if (row.in_work_dir) {
      ASSERT_EQ(mkdir(work.File("empty").c_str(), 0755), 0);
      for (const std::string& at :
           {work.File(program), work.File("empty/" + program)}) {
        WriteScript(at, "printf '%s\\n' \"$1\" >> '" + record + "'\n");
      }
    }
    PtyPair modem;
    Launch launch;
    launch.path_prefix = row.path;
    Program run({"-p", modem.slave_path(), "-mf", "1", "-z", program},
                work.path(), launch);
    ASSERT_TRUE(run.WaitForOutput(kReady)) << run.output();
    const Bytes data = Pattern(3000, 32);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    ASSERT_TRUE(run.WaitForOutput("dm_log.bin -> dm_log_01.bin"))
        << run.output();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    const std::string out = run.output();
    // Every piece the run closed, then the active file.
    std::vector<std::string> pieces;
    for (int n = 0;
         out.find("-> " + Numbered("dm_log", n, "bin")) != std::string::npos;
         ++n) {
      pieces.push_back(Numbered("dm_log", n, "bin"));
    }
    pieces.push_back("dm_log.bin");
    if (row.report.empty()) {
      EXPECT_EQ(out.find("Hand-over of"), std::string::npos) << out;
      std::string expected;
      for (const auto& piece : pieces) expected += piece + "\n";
      const Bytes got = ReadFileBytes(record);
      EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    } else {
      for (const auto& piece : pieces) {
        EXPECT_NE(out.find("Hand-over of " + piece + " " + row.report),
                  std::string::npos)
            << out;
      }
      EXPECT_FALSE(FileExists(record)) << "a program run from the wrong place";
    }
  }
}

TEST(LongRun, PieceNumbersNeverWrap) {
  // The highest number a piece may take is 2147483646: the count after it
  // would wrap.
  const struct {
    const char* earlier;
    int status;
    bool refused_at_start;
  } rows[] = {
      {"dm_log_2147483646.bin", 254, true},
      {"dm_log_2147483645.bin", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.earlier);
    TempDir dir;
    WriteFileBytes(dir.File(row.earlier), Pattern(10, 1));
    const Bytes left = Pattern(700, 2);
    WriteFileBytes(dir.File("dm_log.bin"), left);
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-a"}, dir.path());
    const std::string none =
        "No piece number left for dm_log.bin after dm_log_2147483646.bin \n";
    if (row.refused_at_start) {
      EXPECT_EQ(program.Wait(), row.status);
      EXPECT_EQ(program.output(),
                kBanner +
                    "Set 1K bytes as the desired size for splitting the log "
                    "file.\n" +
                    none);
      // Nothing closed, nothing emptied.
      EXPECT_EQ(ReadFileBytes(dir.File("dm_log.bin")), left);
      continue;
    }
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(3000, 3);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    ASSERT_TRUE(program.WaitForOutput(none)) << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), row.status);
    const std::string out = program.output();
    EXPECT_NE(out.find("dm_log.bin -> dm_log_2147483646.bin\n"),
              std::string::npos)
        << out;
    // Said once; the active file grows on, nothing lost.
    EXPECT_EQ(out.find(none), out.rfind(none));
    EXPECT_EQ(out.find("-2147483648"), std::string::npos) << out;
    // The earlier run's active file took the last number; every byte of
    // this run is in the active file.
    EXPECT_EQ(ReadFileBytes(dir.File("dm_log_2147483646.bin")), left);
    EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
              "");
    EXPECT_EQ(ReadFileBytes(dir.File(row.earlier)), Pattern(10, 1));
  }
}

TEST(LongRun, TheActiveFilesPieceRecordComesBeforeItsHandOver) {
  TempDir dir;
  WriteScript(dir.File("take"), "mv -- \"$1\" \"$1.done\"\n");
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-z", dir.File("take"),
                   "-j", "journal.jsonl"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(2500, 4);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(FileExists(dir.File("dm_log.bin.done")));
  const std::vector<JsonValue> records = ReadJournal(dir.File("journal.jsonl"));
  // Every byte in exactly one piece record, the moved active file's too.
  std::vector<std::string> names;
  unsigned long long bytes = 0;
  for (const JsonValue& record : records) {
    if (record["type"].Str() != "piece") continue;
    names.push_back(record["name"].Str());
    bytes += record["bytes"].U64();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dm_log_00.bin", "dm_log_01.bin",
                                             "dm_log.bin"}));
  EXPECT_EQ(bytes, data.size());
}

TEST(LongRun, AProgramThatKeepsFailingNeitherHoldsTheCaptureNorItsStop) {
  // Every byte the modem sends meanwhile is kept, each failed piece is
  // said once a try, and one stop request ends the run at once: owed
  // pieces that are not due wait for the next start.
  TempDir dir;
  WriteScript(dir.File("fail"), "exit 1\n");
  WriteScript(dir.File("plain"), "exit 0\n");
  ASSERT_EQ(chmod(dir.File("plain").c_str(), 0644), 0);
  const struct {
    std::string program;
    std::string report;
  } rows[] = {
      {"/no/such/prog", "failed: No such file or directory \n"},
      {dir.File("plain"), "failed: Permission denied \n"},
      {dir.File("fail"), "failed: exit status 1 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    TempDir work;
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "1", "-z", row.program},
                    work.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(9000, 34);
    ASSERT_TRUE(FeedInSteps(modem, data, 2048));
    ASSERT_TRUE(program.WaitForOutput(
        "Hand-over of dm_log_03.bin owed: next try in 1 s \n"))
        << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const std::string out = program.output();
    EXPECT_EQ(
        DescribeDifference(data, CapturedStream(work.path(), "dm_log", "bin")),
        "");
    // Each piece's first try, said once; the stop came before the second.
    // The first three left are named, then all four are counted.
    for (int n = 0; n <= 3; ++n) {
      SCOPED_TRACE(n);
      const std::string name = Numbered("dm_log", n, "bin");
      EXPECT_NE(out.find("Hand-over of " + name + " " + row.report),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("Hand-over of " + name + " left unfinished \n") !=
                    std::string::npos,
                n < 3)
          << out;
    }
    EXPECT_NE(out.find("\n4 hand-overs left unfinished \n"), std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - Total(data.size()).size()),
              Total(data.size()));
  }
}

TEST(LongRun, TheActiveFileIsCheckedLikeAnyPieceBeforeItsHandOverAtTheEnd) {
  // Something put at the active file's name during the run (here a link to
  // a file the hand-over must never read) is not handed over at the end.
  TempDir dir;
  const std::string secret = dir.File("secret");
  WriteFileBytes(secret, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
  const std::string record = dir.File("handed");
  WriteScript(dir.File("take"), "cat -- \"$1\" >> '" + record + "'\n");
  TempDir work;
  PtyPair modem;
  const std::string journal = dir.File("run.jsonl");
  Program program(
      {"-p", modem.slave_path(), "-z", dir.File("take"), "-j", journal},
      work.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(500, 61);
  ASSERT_TRUE(FeedInSteps(modem, data, 500));
  ASSERT_EQ(rename(work.File("dm_log.bin").c_str(), work.File("x").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), work.File("dm_log.bin").c_str()), 0);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_NE(program.output().find("Refused dm_log.bin: not a regular file of "
                                  "this program's user \n"),
            std::string::npos)
      << program.output();
  EXPECT_FALSE(FileExists(record)) << "the link was handed over";
  EXPECT_EQ(DescribeDifference(data, ReadFileBytes(work.File("x"))), "");
  // Nor is its size taken through the link: the active file's record gives
  // the bytes written, not the secret's.
  const std::vector<JsonValue> pieces = OfType(ReadJournal(journal), "piece");
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.back()["name"].Str(), "dm_log.bin");
  EXPECT_EQ(pieces.back()["bytes"].U64(), data.size());
}

TEST(LongRun, AHangingHandOverNeitherSlowsTheCaptureNorHoldsItsEnd) {
  // The end waits a few seconds for a hand-over that still runs, then
  // leaves it to itself; a second stop request ends the wait at once. With
  // -a the next start repeats it, so it is stopped instead.
  const struct {
    bool second_stop, append;
  } rows[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& row : rows) {
    const bool second_stop = row.second_stop;
    SCOPED_TRACE(std::to_string(second_stop) + " " +
                 std::to_string(row.append));
    TempDir dir;
    const std::string pid_file = dir.File("pid");
    // A program that starts one of its own in its process group.
    WriteScript(dir.File("hang"), "sleep 600 &\necho $! > '" + pid_file +
                                      ".sleep'\necho $$ > '" + pid_file +
                                      "'\nwait\n");
    PtyPair modem;
    std::vector<std::string> args = {
        "-p", modem.slave_path(), "-mf", "1",
        "-z", dir.File("hang"),   "-j",  dir.File("j.jsonl")};
    if (row.append) args.push_back("-a");
    Program program(args, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    // Every step is read at once while the first hand-over hangs.
    const Bytes data = Pattern(20000, 40);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.WaitForOutput(
        "Waiting for the hand-over of dm_log_00.bin to finish \n"))
        << program.output();
    if (second_stop) program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const std::string out = program.output();
    EXPECT_EQ(out.substr(out.size() - Total(data.size()).size()),
              Total(data.size()));
    EXPECT_NE(out.find("Hand-over of dm_log_00.bin left unfinished \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(
        DescribeDifference(data, CapturedStream(dir.path(), "dm_log", "bin")),
        "");
    // The journal says what was left: the running one, the pieces waiting
    // and the active file.
    std::vector<std::string> left;
    for (const JsonValue& record :
         OfType(ReadJournal(dir.File("j.jsonl")), "handover")) {
      EXPECT_EQ(record["result"].Str(), "left");
      left.push_back(record["name"].Str());
    }
    // With -a the active file is the next start's first piece.
    ASSERT_EQ(left.size(), row.append ? 19u : 20u);
    EXPECT_EQ(left[0], "dm_log_00.bin");
    EXPECT_EQ(left[18], "dm_log_18.bin");
    if (!row.append) {
      EXPECT_EQ(left[19], "dm_log.bin");
    }
    EXPECT_NE(
        out.find(row.append ? "19 hand-overs left unfinished, for the next "
                              "start \n"
                            : "20 hand-overs left unfinished \n"),
        std::string::npos)
        << out;
    const Bytes pid_text = ReadFileBytes(pid_file);
    const pid_t hanging =
        atoi(std::string(pid_text.begin(), pid_text.end()).c_str());
    ASSERT_GT(hanging, 0);
    const Bytes sleep_text = ReadFileBytes(pid_file + ".sleep");
    const pid_t sleeping =
        atoi(std::string(sleep_text.begin(), sleep_text.end()).c_str());
    ASSERT_GT(sleeping, 0);
    // With -a its whole process group is stopped.
    if (row.append) {
      EXPECT_TRUE(AwaitProcessEnd(hanging));
      EXPECT_TRUE(AwaitProcessEnd(sleeping));
    } else {
      EXPECT_EQ(kill(hanging, 0), 0);
    }
    kill(hanging, SIGKILL);
    kill(sleeping, SIGKILL);
  }
}

TEST(LongRun, TheReceiveLimitEndsTheCaptureWithALine) {
  TempDir dir;
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-ml", "1"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(3 << 19, 50);
  modem.Offer(data);
  EXPECT_EQ(program.Wait(), 0);
  const Bytes captured = ReadFileBytes(dir.File("dm_log.bin"));
  ASSERT_GE(captured.size(), 1u << 20);
  EXPECT_EQ(program.output(),
            kBanner + Announce("dm_log.bin") +
                "Received bytes limit of 1048576 bytes reached \n" +
                Total(captured.size()));
  EXPECT_EQ(DescribeDifference(
                Bytes(data.begin(),
                      data.begin() + static_cast<long>(captured.size())),
                captured),
            "");
}

}  // namespace

namespace {

// Runs a command through the shell; its standard output, and its exit
// status in *status.
std::string RunShell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, got);
  }
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

}  // namespace

TEST(LongRun, PiecesShippedWithRcloneArriveOnceWhileTheRemoteFailsForAWhile) {
  // The manual page's recipe: each piece moved to an rclone remote (here a
  // local one) under its own name. The remote is down at first (a file
  // stands where its folder must be): the hand-overs fail, are owed and
  // tried again, and once it is back every piece arrives, once.
  TempDir dir;
  const std::string store = dir.File("store");
  WriteFileBytes(store, {});
  const std::string config = dir.File("rclone.conf");
  WriteFileBytes(config,
                 Bytes{'[', 's', 't', 'o', 'r', 'e', ']', '\n', 't', 'y', 'p',
                       'e', ' ', '=', ' ', 'l', 'o', 'c', 'a',  'l', '\n'});
  WriteScript(dir.File("ship"), "exec rclone --config '" + config +
                                    "' moveto -- \"$1\" \"store:" + store +
                                    "/${1##*/}\"\n");
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-a", "-z",
                   dir.File("ship"), "-j", dir.File("j.jsonl")},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  Bytes all = Pattern(2500, 77);
  ASSERT_TRUE(FeedInSteps(modem, all, 1000));
  ASSERT_TRUE(
      program.WaitForOutput("Hand-over of dm_log_01.bin failed: exit status 1"))
      << program.output();
  // The remote comes back; the capture goes on meanwhile.
  ASSERT_EQ(unlink(store.c_str()), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  const Bytes more = Pattern(2000, 78);
  ASSERT_TRUE(FeedInSteps(modem, more, 1000));
  all.insert(all.end(), more.begin(), more.end());
  // 00 to 03 arrive: two owed, retried within seconds, and two new.
  for (int i = 0; i < 3000 && !(FileExists(store + "/dm_log_00.bin") &&
                                FileExists(store + "/dm_log_03.bin") &&
                                FileExists(store + "/dm_log_01.bin"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  WriteFileBytes(dir.File("stream"), all);
  int status = 0;
  const std::string report =
      RunShell("python3 '" + SourceFile("tools/journal-check") + "' '" +
                   dir.File("j.jsonl") + "' '" + dir.path() + "' '" + store +
                   "' --stream '" + dir.File("stream") + "'",
               &status);
  EXPECT_EQ(status, 0) << report;
  for (int n = 0; n <= 3; ++n) {
    EXPECT_TRUE(FileExists(store + "/" + Numbered("dm_log", n, "bin"))) << n;
    EXPECT_FALSE(FileExists(dir.File(Numbered("dm_log", n, "bin")))) << n;
  }
  // One success for each piece, after at least one failure for the first
  // two.
  std::map<std::string, int> ok;
  std::map<std::string, int> failed;
  for (const JsonValue& record :
       OfType(ReadJournal(dir.File("j.jsonl")), "handover")) {
    (record["result"].Str() == "ok" ? ok : failed)[record["name"].Str()]++;
  }
  for (int n = 0; n <= 3; ++n) {
    EXPECT_EQ(ok[Numbered("dm_log", n, "bin")], 1) << n;
  }
  EXPECT_GE(failed["dm_log_00.bin"], 1);
  EXPECT_GE(failed["dm_log_01.bin"], 1);
}
