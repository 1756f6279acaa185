// Every folder on a path is judged, the capture run by root: where another
// user controls a folder on the way (its mode, an access control list
// entry, a group with somebody else in it), the capture still writes its
// own files through what it holds, but starts nothing that gives a name
// to someone else: no hand-over (-z) and no tap. A sticky folder of root's,
// and root's group with nobody else in it, control nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Gives User the right to write Path through an access control list, as
// setfacl -m u:User:rwx would (the group's mode bits become its mask).
bool GrantWrite(const std::string& path, uid_t user) {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  constexpr uint32_t kNone = 0xffffffffU;
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 7, kNone},
                           {0x02, 7, static_cast<uint32_t>(user)},
                           {0x04, 5, kNone},
                           {0x10, 7, kNone},
                           {0x20, 5, kNone}};
  std::string raw(reinterpret_cast<const char*>(&version), sizeof(version));
  raw.append(reinterpret_cast<const char*>(entries), sizeof(entries));
  return setxattr(path.c_str(), "system.posix_acl_access", raw.data(),
                  raw.size(), 0) == 0;
}

// The machine's group file, with root's group listing Member (none when
// empty): seen by the program in place of /etc/group.
std::string GroupFile(const TempDir& dir, const std::string& member) {
  std::ifstream in("/etc/group");
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("root:", 0) == 0) {
      line = line.substr(0, line.rfind(':') + 1) + member;
    }
    out << line << "\n";
  }
  const std::string path = dir.File("group");
  const std::string text = out.str();
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
  return path;
}

void WriteProgram(const std::string& path, const std::string& record) {
  const std::string text = "#!/bin/sh\necho \"$1\" >> '" + record + "'\n";
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

const std::string kRefused = "Invalid Parameter\n";
// What the program records when the log's active file is handed over at
// the end of a run in its working folder.
const std::string kActiveHandedOver = "dm_log.bin\n";

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

class EveryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    record_ = tools_.File("record");
    program_ = tools_.File("take");
    WriteProgram(program_, record_);
  }
  // Runs the capture with Args in a folder of root's; true when it ran
  // and stopped cleanly with every byte fed in its log.
  void ExpectRuns(const std::vector<std::string>& args, const Launch& launch,
                  const std::string& log) {
    PtyPair modem;
    std::vector<std::string> all = {"-p", modem.slave_path()};
    all.insert(all.end(), args.begin(), args.end());
    Program program(all, work_.path(), launch);
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(300, 3);
    ASSERT_TRUE(FeedInSteps(modem, data, 100));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.output();
    EXPECT_EQ(ReadFileBytes(log), data);
  }
  void ExpectRefused(const std::vector<std::string>& args, const Launch& launch,
                     const std::string& said) {
    PtyPair modem;
    std::vector<std::string> all = {"-p", modem.slave_path()};
    all.insert(all.end(), args.begin(), args.end());
    Program program(all, work_.path(), launch);
    EXPECT_EQ(program.Wait(), 252);
    EXPECT_EQ(program.output(), kBanner + said + kRefused);
    EXPECT_FALSE(FileExists(record_)) << "a hand-over ran";
    EXPECT_FALSE(modem.Raw());
  }

  TempDir tools_;
  TempDir work_;
  std::string record_;
  std::string program_;
};

TEST_F(EveryFolder, NothingThatGivesANameAwayStartsUnderAFolderOthersControl) {
  enum class Kind {
    kOpen,
    kSticky,
    kAcl,
    kGroupShared,
    kGroupAlone,
    kGroupUnknown
  };
  const struct {
    const char* what;
    Kind kind;
    bool controlled;
  } folders[] = {
      {"a folder anybody can write", Kind::kOpen, true},
      {"root's sticky folder anybody can write", Kind::kSticky, false},
      {"an access control list lets another user write", Kind::kAcl, true},
      {"root's group may write, with another member", Kind::kGroupShared, true},
      {"root's group may write, nobody else in it", Kind::kGroupAlone, false},
      {"a group the account files do not know may write", Kind::kGroupUnknown,
       true},
  };
  enum class Use { kLog, kJournal, kHandedOverLog, kProgram, kTap };
  const struct {
    const char* what;
    Use use;
  } uses[] = {{"the log", Use::kLog},
              {"the journal", Use::kJournal},
              {"the log, handed over", Use::kHandedOverLog},
              {"the hand-over's program", Use::kProgram},
              {"the tap's socket", Use::kTap}};
  const uid_t other = UnusedUid();
  for (const auto& folder : folders) {
    for (const bool under : {false, true}) {
      for (const auto& use : uses) {
        SCOPED_TRACE(std::string(folder.what) + (under ? ", above " : ", in ") +
                     use.what);
        (void)unlink(record_.c_str());
        TempDir base;
        const std::string judged = base.File("f");
        ASSERT_EQ(mkdir(judged.c_str(), 0755), 0);
        Launch launch;
        switch (folder.kind) {
          case Kind::kOpen:
            ASSERT_EQ(chmod(judged.c_str(), 0777), 0);
            break;
          case Kind::kSticky:
            ASSERT_EQ(chmod(judged.c_str(), 01777), 0);
            break;
          case Kind::kAcl:
            ASSERT_TRUE(GrantWrite(judged, other)) << strerror(errno);
            break;
          case Kind::kGroupShared:
          case Kind::kGroupAlone:
            ASSERT_EQ(chown(judged.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(judged.c_str(), 0775), 0);
            launch.group_file = GroupFile(
                base, folder.kind == Kind::kGroupShared ? "diagtaptest" : "");
            break;
          case Kind::kGroupUnknown:
            ASSERT_EQ(chown(judged.c_str(), 0, other), 0);
            ASSERT_EQ(chmod(judged.c_str(), 0775), 0);
            break;
        }
        const std::string dir = under ? judged + "/sub" : judged;
        if (under) {
          ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        }
        const std::string log = dir + "/dm_log.bin";
        const std::string own_log = work_.File("dm_log.bin");
        const std::string there = dir + "/take";
        const std::string socket = dir + "/tap.sock";
        const bool refused = folder.controlled && use.use != Use::kLog &&
                             use.use != Use::kJournal;
        switch (use.use) {
          case Use::kLog:
            ExpectRuns({"-o", log}, launch, log);
            break;
          case Use::kJournal:
            ExpectRuns({"-j", dir + "/run.jsonl"}, launch, own_log);
            EXPECT_TRUE(FileExists(dir + "/run.jsonl"));
            break;
          case Use::kHandedOverLog:
            if (refused) {
              ExpectRefused({"-o", log, "-z", program_}, launch,
                            "Refused -z for " + log + ": " + judged +
                                " is a folder another user can write (chmod "
                                "+t it, or use a folder of this program's "
                                "user) \n");
            } else {
              ExpectRuns({"-o", log, "-z", program_}, launch, log);
              EXPECT_EQ(ReadText(record_), log + "\n");
            }
            break;
          case Use::kProgram:
            WriteProgram(there, record_);
            if (refused) {
              ExpectRefused({"-z", there}, launch,
                            "Refused " + there + ": a program under " + judged +
                                ", a folder another user can write \n");
            } else {
              ExpectRuns({"-z", there}, launch, own_log);
              EXPECT_EQ(ReadText(record_), kActiveHandedOver);
            }
            break;
          case Use::kTap:
            if (!refused) {
              ExpectRuns({"-tap", socket}, launch, own_log);
            } else if (under) {
              ExpectRefused({"-tap", socket}, launch,
                            "Tap socket " + socket + " is under " + judged +
                                ", a folder another user can write \n");
            } else {
              ExpectRefused({"-tap", socket}, launch,
                            "Tap socket " + socket +
                                " is in a folder another user can write \n");
            }
            break;
        }
        (void)unlink(own_log.c_str());
      }
    }
  }
}

// The program is judged as the file opened, and that very file is run.
TEST_F(EveryFolder, AProgramAnotherUserCouldHaveChangedIsRefusedAtStart) {
  const uid_t other = UnusedUid();
  TempDir open_dir;
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0777), 0);
  // Root's program that root's group may write.
  const auto group_writable = [&](const TempDir& dir) {
    const std::string path = dir.File("take");
    WriteProgram(path, record_);
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(path.c_str(), 0775), 0);
    return path;
  };
  const struct {
    const char* what;
    // Makes the program (or the link to it) at the path, given root's
    // program program_; returns the path -z names.
    std::function<std::string(const TempDir&)> make;
    bool shared_group;
    // Empty: the program runs.
    std::string why;
  } rows[] = {
      {"a program whose access control list lets another user write",
       [&](const TempDir& dir) {
         const std::string path = dir.File("take");
         WriteProgram(path, record_);
         EXPECT_TRUE(GrantWrite(path, other)) << strerror(errno);
         return path;
       },
       false, "a program another user can write"},
      {"another user's program",
       [&](const TempDir& dir) {
         const std::string path = dir.File("take");
         WriteProgram(path, record_);
         EXPECT_EQ(chown(path.c_str(), other, other), 0);
         return path;
       },
       false, "a program another user can write"},
      {"root's group may write it, with another member", group_writable, true,
       "a program another user can write"},
      {"root's group may write it, nobody else in it", group_writable, false,
       ""},
      {"root's link to root's program, in a folder anybody can write",
       [&](const TempDir&) {
         const std::string path = open_dir.File("take-link");
         (void)unlink(path.c_str());
         EXPECT_EQ(symlink(program_.c_str(), path.c_str()), 0);
         return path;
       },
       false, "a link another user owns or can replace"},
      {"root's link to root's program, in root's folder",
       [&](const TempDir& dir) {
         const std::string path = dir.File("take-link");
         EXPECT_EQ(symlink(program_.c_str(), path.c_str()), 0);
         return path;
       },
       false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    (void)unlink(record_.c_str());
    TempDir dir;
    const std::string path = row.make(dir);
    Launch launch;
    TempDir groups;
    launch.group_file =
        GroupFile(groups, row.shared_group ? "diagtaptest" : "");
    const std::string own_log = work_.File("dm_log.bin");
    if (row.why.empty()) {
      ExpectRuns({"-z", path}, launch, own_log);
      EXPECT_EQ(ReadText(record_), kActiveHandedOver);
    } else {
      ExpectRefused({"-z", path}, launch,
                    "Refused " + path + ": " + row.why + " \n");
    }
    (void)unlink(own_log.c_str());
  }
}

// The program is judged at every try, not once: a folder on its way that
// another user comes to control during the run (where they could swap the
// program between the look and the start) stops the hand-overs from then
// on, each owed, and the program is never started from there.
TEST_F(EveryFolder, AProgramIsJudgedAgainAtEachTry) {
  TempDir dir;
  const std::string folder = dir.File("bin");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string take = folder + "/take";
  WriteProgram(take, record_);
  PtyPair modem;
  Program program({"-p", modem.slave_path(), "-mf", "1", "-z", take},
                  work_.path());
  ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
  ASSERT_TRUE(FeedInSteps(modem, Pattern(1500, 1), 500));
  ASSERT_TRUE(program.WaitForOutput("dm_log.bin -> dm_log_00.bin"))
      << program.output();
  for (int i = 0; i < 500 && ReadText(record_).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ReadText(record_), "dm_log_00.bin\n");
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(FeedInSteps(modem, Pattern(1500, 2), 500));
  ASSERT_TRUE(program.WaitForOutput(
      "Hand-over of dm_log_01.bin failed: Operation not permitted \n"))
      << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const std::string refused = "Refused " + take + ": a program under " +
                              folder + ", a folder another user can write \n";
  const std::string out = program.output();
  const size_t at = out.find(refused);
  EXPECT_NE(at, std::string::npos) << out;
  // Said once a run.
  EXPECT_EQ(out.find(refused, at + 1), std::string::npos) << out;
  EXPECT_EQ(ReadText(record_), "dm_log_00.bin\n");
}

}  // namespace
