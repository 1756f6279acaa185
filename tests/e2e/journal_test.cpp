// The run journal (-j) from real captures: every line parses, and what it
// says agrees with the files and with the bytes fed (marks' offsets, pieces'
// sizes and places, the port's losses, the stop reason, the exit status).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "folder/logfile.h"
#include "harness.h"
#include "json_value.h"
#include "manual.h"

namespace {

// A piece's file: its name is the log's as given, relative to dir or not.
std::string PieceFile(const std::string& dir, const std::string& name) {
  return name.rfind('/', 0) == 0 ? name : dir + "/" + name;
}

// What the journal must agree with: the files in dir hold the pieces, and
// fed is the stream the modem sent (the pieces hold a prefix of it when a
// failure lost data).
void ExpectJournalAgrees(const std::string& journal, const std::string& dir,
                         const Bytes& fed, const std::string& reason,
                         int status) {
  const std::vector<JsonValue> records = ReadJournal(journal);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front()["type"].Str(), "start");
  EXPECT_EQ(records.back()["type"].Str(), "end");
  EXPECT_EQ(OfType(records, "start").size(), 1u);
  EXPECT_EQ(OfType(records, "end").size(), 1u);
  const JsonValue& start = records.front();
  EXPECT_EQ(start["program"].Str(), "Vemtra-logger");
  EXPECT_EQ(start["version"].Str(), "1.0.3");
  EXPECT_GT(start["pid"].I64(), 0);
  EXPECT_EQ(start["speed"].I64(), 921600);
  // Times never go back (RFC 3339 in UTC compares as text).
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_LE(records[i - 1]["time"].Str(), records[i]["time"].Str()) << i;
  }

  // Pieces: numbered in order, back to back in the stream, each exactly its
  // file.
  std::map<long long, JsonValue> pieces;
  unsigned long long at = 0;
  std::string previous_last;
  for (const JsonValue& piece : OfType(records, "piece")) {
    const std::string name = piece["name"].Str();
    SCOPED_TRACE(name);
    EXPECT_EQ(piece["piece"].I64(), static_cast<long long>(pieces.size()));
    EXPECT_EQ(piece["start"].U64(), at);
    const Bytes file = ReadFileBytes(PieceFile(dir, name));
    ASSERT_EQ(file.size(), piece["bytes"].U64());
    ASSERT_LE(at + file.size(), fed.size());
    EXPECT_EQ(DescribeDifference(
                  Bytes(fed.begin() + static_cast<long>(at),
                        fed.begin() + static_cast<long>(at + file.size())),
                  file),
              "");
    if (file.empty()) {
      EXPECT_TRUE(piece["first"].IsNull());
    } else {
      EXPECT_LE(previous_last, piece["first"].Str());
      EXPECT_LE(piece["first"].Str(), piece["last"].Str());
      previous_last = piece["last"].Str();
    }
    at += file.size();
    pieces[piece["piece"].I64()] = piece;
  }

  // Marks: the piece and offset hold the bytes up to the total.
  const std::vector<JsonValue> marks = OfType(records, "mark");
  for (const JsonValue& mark : marks) {
    const unsigned long long total = mark["total"].U64();
    const unsigned long long offset = mark["offset"].U64();
    SCOPED_TRACE("mark at total " + std::to_string(total));
    ASSERT_EQ(pieces.count(mark["piece"].I64()), 1u);
    const JsonValue& piece = pieces[mark["piece"].I64()];
    EXPECT_EQ(piece["start"].U64() + offset, total);
    const Bytes file = ReadFileBytes(PieceFile(dir, piece["name"].Str()));
    ASSERT_LE(offset, file.size());
    ASSERT_LE(total, fed.size());
    EXPECT_TRUE(std::equal(file.begin(),
                           file.begin() + static_cast<long>(offset),
                           fed.begin() + static_cast<long>(total - offset)));
  }

  const JsonValue& end = records.back();
  EXPECT_EQ(end["reason"].Str(), reason);
  EXPECT_EQ(end["status"].I64(), status);
  EXPECT_EQ(end["data_lost"].boolean, status != 0);
  // A pty has no line-error counters.
  EXPECT_TRUE(end["line_errors"].IsNull());
  if (status == 0) {
    EXPECT_EQ(end["total"].U64(), fed.size());
    EXPECT_EQ(at, fed.size());
  } else {
    EXPECT_LE(at, end["total"].U64());
  }
}

size_t CountMarks(const std::string& journal) {
  const Bytes raw = ReadFileBytes(journal);
  const std::string text(raw.begin(), raw.end());
  size_t n = 0;
  for (size_t at = 0;
       (at = text.find("\"type\":\"mark\"", at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

// A capture with rotations, the port unplugged and plugged back, stopped by
// SIGTERM: data is fed in steps until the journal holds marks a second
// apart. Leaves the journal at dir/journal.jsonl; returns the bytes fed.
void RunWithRotationsAndAnUnplug(const TempDir& dir, Bytes* fed,
                                 std::string* output) {
  const std::string port = dir.File("ttyACM0");
  const std::string journal = dir.File("journal.jsonl");
  auto modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  Program program({"-p", port, "-mf", "16", "-j", "journal.jsonl"}, dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  unsigned seed = 1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CountMarks(journal) < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    const Bytes step = Pattern(6000, seed++);
    modem->Write(step);
    fed->insert(fed->end(), step.begin(), step.end());
    ASSERT_TRUE(modem->WaitDrained());
  }
  ASSERT_GE(CountMarks(journal), 3u);
  ASSERT_EQ(unlink(port.c_str()), 0);
  modem.reset();
  ASSERT_TRUE(program.WaitForOutput("lost, waiting for it to return \n"));
  // Away for at least a known time, which the back record must cover.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  modem = std::make_unique<PtyPair>();
  ASSERT_TRUE(PointLink(port, modem->slave_path()));
  ASSERT_TRUE(program.WaitForOutput("reconnected to another device: " +
                                    DeviceText(modem->slave_path())))
      << program.output();
  const Bytes after = Pattern(50000, 1000);
  modem->Write(after);
  ASSERT_TRUE(modem->WaitDrained());
  fed->insert(fed->end(), after.begin(), after.end());
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0);
  *output = program.output();
}

TEST(Journal, RotationsAnUnplugAndAReplugArePlacedInTime) {
  TempDir dir;
  Bytes fed;
  std::string output;
  RunWithRotationsAndAnUnplug(dir, &fed, &output);
  if (HasFatalFailure()) return;
  // Standard output is as it is without a journal.
  EXPECT_EQ(output.find("journal"), std::string::npos) << output;
  EXPECT_NE(output.find(Total(fed.size())), std::string::npos);
  ExpectJournalAgrees(dir.File("journal.jsonl"), dir.path(), fed, "SIGTERM", 0);
  const std::vector<JsonValue> records = ReadJournal(dir.File("journal.jsonl"));
  EXPECT_GT(OfType(records, "piece").size(), 10u);
  const auto lost = OfType(records, "lost");
  const auto back = OfType(records, "back");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_LT(lost[0]["time"].Str(), back[0]["time"].Str());
  EXPECT_EQ(lost[0]["port"].Str(), dir.File("ttyACM0"));
  EXPECT_GE(back[0]["waited_s"].number, 0.3);
  // The device the port resolves to, as the start record has it.
  EXPECT_EQ(records.front()["port"].Str(), dir.File("ttyACM0"));
  EXPECT_EQ(records.front()["device"].Str().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(back[0]["device"].Str().rfind("/dev/pts/", 0), 0u);
}

TEST(Journal, EachWayToStopIsTheEndRecordsReason) {
  const struct {
    const char* reason;
    int signal;  // 0: a key
  } rows[] = {{"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"key", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TempDir dir;
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-mf", "4", "-j", "j.jsonl"},
                    dir.path(), {StdinKind::kPipe});
    ASSERT_TRUE(program.WaitForOutput(kReady));
    const Bytes fed = Pattern(10000, 3);
    modem.Write(fed);
    ASSERT_TRUE(modem.WaitDrained());
    if (row.signal != 0) {
      program.Signal(row.signal);
    } else {
      program.Type("q");
    }
    ASSERT_EQ(program.Wait(), 0);
    ExpectJournalAgrees(dir.File("j.jsonl"), dir.path(), fed, row.reason, 0);
  }
}

TEST(Journal, RemovedPiecesAndHandOversAreRecorded) {
  TempDir dir;
  const std::string fail = dir.File("fail");
  {
    std::ofstream script(fail);
    // Fails for the first piece only.
    script << "#!/bin/sh\ncase \"$1\" in *_00.bin) exit 3;; esac\n";
  }
  chmod(fail.c_str(), 0755);
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-mn", "2", "-z", fail,
                   "-j", "j.jsonl"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(5000, 8);
  for (size_t at = 0; at < data.size(); at += 1000) {
    modem.Write(Bytes(data.begin() + static_cast<long>(at),
                      data.begin() + static_cast<long>(at + 1000)));
    ASSERT_TRUE(modem.WaitDrained());
  }
  // The hand-overs of pieces 00 to 03 have ended once 01 is removed.
  ASSERT_TRUE(
      program.WaitForOutput("Removed dm_log_01.bin to keep 2 pieces \n"))
      << program.output();
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0);
  const std::vector<JsonValue> records = ReadJournal(dir.File("j.jsonl"));
  const auto removed = OfType(records, "removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["name"].Str(), "dm_log_00.bin");
  EXPECT_EQ(removed[1]["name"].Str(), "dm_log_01.bin");
  // 00 was owed its hand-over when it went; 01's had ended.
  EXPECT_EQ(removed[0]["reason"].Str(), "count-owed");
  EXPECT_EQ(removed[1]["reason"].Str(), "count");
  // 00 failed, was owed, and was given up when the count removed it (a
  // try again in between, a second later, fails the same way); pieces 01
  // to 03, then the active file at the end.
  std::vector<JsonValue> first;
  std::vector<JsonValue> handed;
  for (const JsonValue& record : OfType(records, "handover")) {
    (record["name"].Str() == "dm_log_00.bin" ? first : handed)
        .push_back(record);
  }
  ASSERT_GE(first.size(), 2u);
  for (size_t i = 0; i + 1 < first.size(); ++i) {
    EXPECT_EQ(first[i]["result"].Str(), "exit 3");
  }
  EXPECT_EQ(first.back()["result"].Str(), "given up");
  EXPECT_EQ(first[0]["program"].Str(), fail);
  ASSERT_EQ(handed.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02zu.bin", i + 1);
    EXPECT_EQ(handed[i]["name"].Str(), name);
    EXPECT_EQ(handed[i]["result"].Str(), "ok");
  }
  EXPECT_EQ(handed[3]["name"].Str(), "dm_log.bin");
}

TEST(Journal, AFullDiskAndAFailedReopenAreTheEndRecordsReason) {
  const struct {
    const char* reason;
    const char* fs_options;
    size_t feed;
  } rows[] = {{"write-failure", "size=64k", 256 << 10},
              // Room for the active file only: the reopen after the first
              // rotation finds no inode.
              {"reopen-failure", "size=1m,nr_inodes=2", 40000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    SmallFs fs(row.fs_options);
    if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    TempDir dir;
    PtyPair modem;
    const std::string journal = dir.File("j.jsonl");
    Program program({"-p", modem.slave_path(), "-o", fs.File("dm_log.bin"),
                     "-mf", "16", "-j", journal},
                    fs.path());
    ASSERT_TRUE(program.WaitForOutput(kReady));
    const Bytes data = Pattern(row.feed, 5);
    const size_t taken = modem.Offer(data);
    const int status = program.Wait();
    EXPECT_EQ(status, 254);
    const Bytes fed(data.begin(), data.begin() + static_cast<long>(taken));
    ExpectJournalAgrees(journal, fs.path(), fed, row.reason, 254);
  }
}

TEST(Journal, AFifoLogHasItsFinalPieceRecord) {
  // A FIFO is never rotated: its one piece is the whole stream, told at the
  // end like an active file.
  TempDir dir;
  const std::string fifo = dir.File("live");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoReader decoder(fifo);
  PtyPair modem;
  const std::string journal = dir.File("j.jsonl");
  Program program({"-p", modem.slave_path(), "-o", "live", "-j", journal},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const Bytes data = Pattern(3000, 8);
  ASSERT_TRUE(FeedInSteps(modem, data, 1000));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(DescribeDifference(data, decoder.Finish()), "");
  const std::vector<JsonValue> pieces = OfType(ReadJournal(journal), "piece");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0]["bytes"].U64(), data.size());
  EXPECT_EQ(pieces[0]["start"].U64(), 0u);
  const std::string name = pieces[0]["name"].Str();
  EXPECT_EQ(name.substr(name.size() - 4), "live") << name;
}

TEST(Journal, RunsAppendToOneJournal) {
  TempDir dir;
  for (int run = 0; run < 2; ++run) {
    PtyPair modem;
    Program program({"-p", modem.slave_path(), "-j", "j.jsonl"}, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady));
    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(), 0);
  }
  const std::vector<JsonValue> records = ReadJournal(dir.File("j.jsonl"));
  ASSERT_EQ(records.size(), 6u);
  const char* types[] = {"start", "piece", "end", "start", "piece", "end"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(records[i]["type"].Str(), types[i]);
  // Nothing came: no mark, and the empty active file has no byte times.
  EXPECT_TRUE(records[1]["first"].IsNull());
  EXPECT_EQ(records[2]["total"].U64(), 0u);
}

TEST(Journal, NamesThatAreNotUtf8StayValidJson) {
  TempDir dir;
  PtyPair modem;
  // A Latin-1 name with a control character and a quote in it.
  const std::string log = "caf\xe9\x01\"x.bin";
  Program program({"-p", modem.slave_path(), "-o", log, "-j", "j.jsonl"},
                  dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  program.Signal(SIGTERM);
  ASSERT_EQ(program.Wait(), 0);
  const std::vector<JsonValue> records = ReadJournal(dir.File("j.jsonl"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["log"].Str(), log);
  EXPECT_EQ(records[1]["name"].Str(), log);
  const Bytes raw = ReadFileBytes(dir.File("j.jsonl"));
  EXPECT_NE(std::string(raw.begin(), raw.end()).find("caf\\udce9\\u0001\\\"x"),
            std::string::npos);
}

// The manual page's jq recipes, run as they are written there, on a real
// journal. A recipe starts at a line that starts with "jq " and goes on over
// the lines of its example that follow.
std::vector<std::string> ManualRecipes() {
  std::vector<std::string> commands;
  bool inside = false;
  bool going_on = false;
  for (const std::string& line : ManualPageLines()) {
    if (line == ".\\\" jq recipes") inside = true;
    if (line == ".\\\" end of jq recipes") break;
    if (!inside || line.rfind(".", 0) == 0) {
      going_on = false;
      continue;
    }
    std::string text;
    std::string error;
    if (!DecodeRoff(line, &text, &error)) {
      ADD_FAILURE() << error;
      continue;
    }
    if (text.rfind("jq ", 0) == 0) {
      commands.push_back(text);
      going_on = true;
    } else if (going_on) {
      commands.back() += "\n" + text;
    }
  }
  return commands;
}

std::string RunShell(const std::string& dir, const std::string& t,
                     const std::string& command) {
  const std::string full =
      "cd '" + dir + "' && T='" + t + "' && " + command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(Journal, TheManualPagesRecipesAnswerFromARealJournal) {
  if (system("jq --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "jq is not installed (scripts/install-deps.sh base)";
  }
  const std::vector<std::string> recipes = ManualRecipes();
  ASSERT_EQ(recipes.size(), 3u) << "the manual page's recipes changed";
  TempDir dir;
  Bytes fed;
  std::string output;
  RunWithRotationsAndAnUnplug(dir, &fed, &output);
  if (HasFatalFailure()) return;
  const std::vector<JsonValue> records = ReadJournal(dir.File("journal.jsonl"));
  std::map<long long, std::string> names;
  for (const auto& p : OfType(records, "piece")) {
    names[p["piece"].I64()] = p["name"].Str();
  }
  // A time between the second and the third mark is held at the second.
  const auto marks = OfType(records, "mark");
  ASSERT_GE(marks.size(), 3u);
  const std::string t = marks[1]["time"].Str();
  EXPECT_EQ(
      RunShell(dir.path(), t, recipes[0]),
      names[marks[1]["piece"].I64()] + " " + marks[1]["offset"].text + "\n");
  const auto back = OfType(records, "back");
  ASSERT_EQ(back.size(), 1u);
  // jq writes the number in its own form: compared as a number.
  const std::string gap = RunShell(dir.path(), t, recipes[1]);
  const std::string prefix = back[0]["time"].Str() + " ";
  ASSERT_EQ(gap.rfind(prefix, 0), 0u) << gap;
  EXPECT_DOUBLE_EQ(strtod(gap.c_str() + prefix.size(), nullptr),
                   back[0]["waited_s"].number);
  EXPECT_EQ(gap.back(), '\n');
  EXPECT_EQ(RunShell(dir.path(), t, recipes[2]), "SIGTERM 0\n");
}

TEST(Journal, RunsSharingAJournalSplitByRunAndFollowTheRenamedActiveFile) {
  TempDir dir;
  Bytes all;
  for (unsigned run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    PtyPair modem;
    Program program(
        {"-p", modem.slave_path(), "-mf", "1", "-a", "-j", "journal.jsonl"},
        dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(2500, 60 + run);
    ASSERT_TRUE(FeedInSteps(modem, data, 1000));
    all.insert(all.end(), data.begin(), data.end());
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
  }
  const std::vector<JsonValue> records = ReadJournal(dir.File("journal.jsonl"));
  const auto starts = OfType(records, "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0]["run"].Str(), starts[1]["run"].Str());
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(starts[0]["log_dir"].Str(), resolved);
  // Each record belongs to one of the two runs, in order.
  size_t second = 0;
  while (second < records.size() &&
         records[second]["run"].Str() == starts[0]["run"].Str()) {
    ++second;
  }
  for (size_t i = second; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["run"].Str(), starts[1]["run"].Str()) << i;
  }
  // The first run's last piece record names the active file; the second
  // run says what it became.
  const auto renamed = OfType(records, "renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["run"].Str(), starts[1]["run"].Str());
  EXPECT_EQ(renamed[0]["from"].Str(), "dm_log.bin");
  EXPECT_EQ(renamed[0]["to"].Str(), "dm_log_02.bin");
  EXPECT_EQ(renamed[0]["bytes"].U64(), 500u);
  EXPECT_EQ(ReadFileBytes(dir.File("dm_log_02.bin")).size(), 500u);
}

}  // namespace

TEST(Journal, ARenameAtStartIsRecordedBeforeTheCaptureSaysItIsReady) {
  // A kill at any moment after the start renamed the earlier run's active
  // file finds the record of where its bytes went already written.
  TempDir dir;
  WriteFileBytes(dir.File("dm_log.bin"), Pattern(300, 9));
  PtyPair modem;
  Program program(
      {"-p", modem.slave_path(), "-mf", "1", "-a", "-j", "journal.jsonl"},
      dir.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  const std::vector<JsonValue> records = ReadJournal(dir.File("journal.jsonl"));
  program.Signal(SIGKILL);
  EXPECT_EQ(program.Wait(), 1000 + SIGKILL);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["type"].Str(), "start");
  EXPECT_EQ(records[1]["type"].Str(), "renamed");
  EXPECT_EQ(records[1]["to"].Str(), "dm_log_00.bin");
  EXPECT_EQ(records[1]["bytes"].U64(), 300u);
}
