// A log folder that another user may write, the capture run by root: what
// that user plants there (links to a file only root may read, a FIFO, a
// link to a terminal, files of its own under the names the program uses)
// is never written through, read, handed over or counted, and a second
// capture of the same log is refused whatever the first one is doing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// What the other user puts in the folder; the kinds kOur... are made by
// the test's own user, as the program's user or root would have made them.
struct Plant {
  enum Kind {
    kLink,
    kFifo,
    kFile,
    // A file its owner closed to everyone (mode 000), and a socket.
    kClosedFile,
    kSocket,
    kOurLink,
    kOurHardLink,
    kOurFifo,
    kOurFile
  } kind;
  std::string name;
  // A link's target, or a file's text.
  std::string what;
};

// Makes plants in dir as the other user, in a child that takes that user's
// ids: the files are that user's, as an attacker's would be. Only system
// calls run in the child, on paths formed before the fork.
void PlantAsAnotherUser(const std::string& dir,
                        const std::vector<Plant>& plants) {
  struct Formed {
    Plant::Kind kind;
    std::string path;
    std::string what;
    sockaddr_un address;
  };
  std::vector<Formed> formed;
  for (const Plant& plant : plants) {
    const std::string path = dir + "/" + plant.name;
    bool made = true;
    switch (plant.kind) {
      case Plant::kOurLink:
        made = symlink(plant.what.c_str(), path.c_str()) == 0;
        break;
      case Plant::kOurHardLink:
        // The link itself when it is one, not what it leads to.
        made = link((plant.what[0] == '/' ? plant.what : dir + "/" + plant.what)
                        .c_str(),
                    path.c_str()) == 0;
        break;
      case Plant::kOurFifo:
        made = mkfifo(path.c_str(), 0600) == 0;
        break;
      case Plant::kOurFile:
        WriteFileBytes(path, Bytes(plant.what.begin(), plant.what.end()));
        break;
      default: {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        formed.push_back({plant.kind, path, plant.what, address});
      }
    }
    ASSERT_TRUE(made) << path << ": " << strerror(errno);
  }
  const uid_t uid = UnusedUid();
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    for (const Formed& each : formed) {
      bool made = false;
      if (each.kind == Plant::kLink) {
        made = symlink(each.what.c_str(), each.path.c_str()) == 0;
      } else if (each.kind == Plant::kFifo) {
        made = mkfifo(each.path.c_str(), 0666) == 0;
      } else if (each.kind == Plant::kSocket) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        made = fd >= 0 &&
               bind(fd, reinterpret_cast<const sockaddr*>(&each.address),
                    sizeof(each.address)) == 0;
      } else if (each.kind == Plant::kClosedFile) {
        const int fd = open(each.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
        made = fd >= 0;
      } else {
        const int fd =
            open(each.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        made = fd >= 0 && write(fd, each.what.data(), each.what.size()) ==
                              static_cast<ssize_t>(each.what.size());
        if (fd >= 0) close(fd);
      }
      if (!made) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "planting as uid " << uid << " failed: " << status;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  const std::string command = "ls -A " + dir;
  FILE* ls = popen(command.c_str(), "r");
  char line[512];
  while (ls != nullptr && fgets(line, sizeof(line), ls) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  if (ls != nullptr) pclose(ls);
  return names;
}

// The pieces a run closed, by its rotation lines.
size_t Rotations(const std::string& output) {
  size_t count = 0;
  for (size_t at = output.find(" -> "); at != std::string::npos;
       at = output.find(" -> ", at + 1)) {
    ++count;
  }
  return count;
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Each case's folder is as a group folder without the sticky bit; a file
// only root may read, and a terminal, are elsewhere.
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    secret_ = private_dir_.File("secret");
    WriteFileBytes(secret_, Bytes(kSecret.begin(), kSecret.end()));
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
  }
  void ExpectSecretUntouched() const {
    EXPECT_EQ(ReadText(secret_), kSecret);
    // Nothing made or removed in the folder only root may write.
    EXPECT_EQ(Listing(private_dir_.path()), std::set<std::string>{"secret"});
  }
  // Plants in dir, "@secret", "@terminal" and "@private" standing for
  // those paths (at the start of what a plant names); the plants as made.
  std::vector<Plant> PlantAll(const std::string& dir,
                              std::vector<Plant> plants) const {
    for (Plant& plant : plants) {
      for (const auto& [mark, path] :
           {std::pair<std::string, std::string>{"@secret", secret_},
            {"@terminal", terminal_.slave_path()},
            {"@private", private_dir_.path()}}) {
        if (plant.what.compare(0, mark.size(), mark) == 0) {
          plant.what = path + plant.what.substr(mark.size());
        }
      }
    }
    PlantAsAnotherUser(dir, plants);
    return plants;
  }

  const std::string kSecret = "root only\n";
  TempDir private_dir_;
  std::string secret_;
  // A terminal of someone else's, that a link may lead to.
  PtyPair terminal_;
};

TEST_F(SharedFolder, WhatAnotherUserPlantedRefusesTheStartAndIsLeftAlone) {
  PtyPair modem;
  const std::string refused = "Invalid Parameter\n";
  const struct {
    const char* what;
    std::vector<Plant> plants;
    std::vector<std::string> args;
    int status;
    std::string output;
  } rows[] = {
      {"a link to root's file as the log",
       {{Plant::kLink, "dm_log.bin", "@secret"}},
       {},
       254,
       "Refused dm_log.bin: a link owned by another user \n"},
      {"a link to a terminal as the log",
       {{Plant::kLink, "dm_log.bin", "@terminal"}},
       {},
       254,
       "Refused dm_log.bin: a link owned by another user \n"},
      {"a FIFO as the log",
       {{Plant::kFifo, "dm_log.bin", ""}},
       {},
       254,
       "Refused dm_log.bin: owned by another user \n"},
      {"another user's file as the log",
       {{Plant::kFile, "dm_log.bin", "theirs\n"}},
       {},
       254,
       "Refused dm_log.bin: owned by another user \n"},
      {"a link to root's file as the journal",
       {{Plant::kLink, "run.jsonl", "@secret"}},
       {"-j", "run.jsonl"},
       252,
       "Refused run.jsonl: a link owned by another user \n" + refused},
      {"another user's journal",
       {{Plant::kFile, "run.jsonl", "theirs\n"}},
       {"-j", "run.jsonl"},
       252,
       "Refused run.jsonl: owned by another user \n" + refused},
      {"a link to root's file as the requests",
       {{Plant::kLink, "requests", "@secret"}},
       {"-s", "requests"},
       252,
       "Refused requests: a link owned by another user \n" + refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir case_dir;
    ASSERT_EQ(chmod(case_dir.path().c_str(), 0777), 0);
    const std::vector<Plant> plants = PlantAll(case_dir.path(), row.plants);
    if (HasFatalFailure()) return;
    const std::set<std::string> before = Listing(case_dir.path());
    std::vector<std::string> args = {"-p", modem.slave_path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Program program(args, case_dir.path());
    EXPECT_EQ(program.Wait(), row.status);
    EXPECT_EQ(program.output(), kBanner + row.output);
    // Nothing made, nothing written, nothing sent to the modem.
    EXPECT_EQ(Listing(case_dir.path()), before);
    for (const Plant& plant : plants) {
      if (plant.kind == Plant::kFile) {
        EXPECT_EQ(ReadText(case_dir.File(plant.name)), plant.what);
      }
    }
    ExpectSecretUntouched();
    EXPECT_EQ(PtyPair::Queued(terminal_.master()), 0);
    EXPECT_EQ(PtyPair::Queued(modem.slave()), 0);
    EXPECT_FALSE(modem.Raw());
  }
}

// A path is judged at every hop, its folders' included: a link the
// program's user or root made is followed only where no other user can
// replace it, and leads on only through links of theirs; nothing is made
// through a link; a log or a journal reached through one is no FIFO or
// device; a journal or a request file with a second name (another user's
// hard link to a file they cannot read) is not taken. The port's links are
// judged as the log's.
TEST_F(SharedFolder, EveryHopOfANamedPathIsJudged) {
  PtyPair modem;
  const std::string refused = "Invalid Parameter\n";
  const struct {
    const char* what;
    bool sticky;
    std::vector<Plant> plants;
    std::vector<std::string> args;
    int status;
    std::string output;
    // The folder is the other user's (sticky or not, they rename in it).
    bool theirs = false;
  } rows[] = {
      // Where hard links of others' files are allowed, another user can
      // give root's link a second name in a place of theirs.
      {"a second name of root's link, in a sticky folder",
       true,
       {{Plant::kOurLink, "real", "@secret"},
        {Plant::kOurHardLink, "dm_log.bin", "real"}},
       {},
       254,
       "Refused dm_log.bin: a link with more than one name \n"},
      {"root's log link in a sticky folder another user owns",
       true,
       {{Plant::kOurLink, "dm_log.bin", "@secret"}},
       {},
       254,
       "Refused dm_log.bin: a link in a folder another user can write \n",
       true},
      {"root's log link, in a sticky folder, leads on through another's link",
       true,
       {{Plant::kOurLink, "dm_log.bin", "current.bin"},
        {Plant::kLink, "current.bin", "@secret"}},
       {},
       254,
       "Refused dm_log.bin: a link owned by another user \n"},
      {"root's log link in a folder others can write",
       false,
       {{Plant::kOurLink, "dm_log.bin", "@secret"}},
       {},
       254,
       "Refused dm_log.bin: a link in a folder another user can write \n"},
      {"the log's folder is another's link to a folder only root may write",
       false,
       {{Plant::kLink, "sub", "@private"}},
       {"-o", "sub/dm_log.bin"},
       254,
       "Refused sub/dm_log.bin: a link owned by another user \n"},
      {"root's log link to no file yet",
       true,
       {{Plant::kOurLink, "dm_log.bin", "@private/made.bin"}},
       {},
       254,
       "Refused dm_log.bin: a link that leads to no file \n"},
      {"root's log link to a FIFO",
       true,
       {{Plant::kOurFifo, "fifo", ""}, {Plant::kOurLink, "dm_log.bin", "fifo"}},
       {},
       254,
       "Refused dm_log.bin: a link to a FIFO or a device \n"},
      {"root's journal link leads on through another's link",
       true,
       {{Plant::kOurLink, "run.jsonl", "current.jsonl"},
        {Plant::kLink, "current.jsonl", "@secret"}},
       {"-j", "run.jsonl"},
       252,
       "Refused run.jsonl: a link owned by another user \n" + refused},
      {"the journal's folder is another's link to a folder only root may write",
       false,
       {{Plant::kLink, "sub", "@private"}},
       {"-j", "sub/run.jsonl"},
       252,
       "Refused sub/run.jsonl: a link owned by another user \n" + refused},
      {"the journal a second name of root's file",
       false,
       {{Plant::kOurHardLink, "run.jsonl", "@secret"}},
       {"-j", "run.jsonl"},
       252,
       "Refused run.jsonl: a file with more than one name \n" + refused},
      {"root's request link leads on through another's link",
       true,
       {{Plant::kOurLink, "requests", "current"},
        {Plant::kLink, "current", "@secret"}},
       {"-s", "requests"},
       252,
       "Refused requests: a link owned by another user \n" + refused},
      {"another user's requests",
       false,
       {{Plant::kFile, "requests", "theirs\n"}},
       {"-s", "requests"},
       252,
       "Refused requests: owned by another user \n" + refused},
      {"the port another user's link to a terminal",
       false,
       {{Plant::kLink, "port", "@terminal"}},
       {"-p", "port", "-o", "/dev/null"},
       253,
       "Refused port: a link owned by another user \n"
       "Failed to open Diag Modem port port \n"},
      {"root's port link, in a sticky folder, leads on through another's link",
       true,
       {{Plant::kOurLink, "port", "current"},
        {Plant::kLink, "current", "@terminal"}},
       {"-p", "port", "-o", "/dev/null"},
       253,
       "Refused port: a link owned by another user \n"
       "Failed to open Diag Modem port port \n"},
      {"the tap's folder others can write",
       false,
       {},
       {"-tap", "tap.sock"},
       252,
       "Tap socket tap.sock is in a folder another user can write \n" +
           refused},
      {"the tap's folder another's link to a folder only root may write",
       false,
       {{Plant::kLink, "sub", "@private"}},
       {"-tap", "sub/tap.sock"},
       252,
       "Refused sub/tap.sock: a link owned by another user \n" + refused},
      {"the requests a second name of root's file",
       false,
       {{Plant::kOurHardLink, "requests", "@secret"}},
       {"-s", "requests"},
       252,
       "Refused requests: a file with more than one name \n" + refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir case_dir;
    ASSERT_EQ(chmod(case_dir.path().c_str(), row.sticky ? 01777 : 0777), 0);
    const std::vector<Plant> plants = PlantAll(case_dir.path(), row.plants);
    if (HasFatalFailure()) return;
    if (row.theirs) {
      ASSERT_EQ(chown(case_dir.path().c_str(), UnusedUid(), UnusedUid()), 0);
    }
    const std::set<std::string> before = Listing(case_dir.path());
    std::vector<std::string> args = {"-p", modem.slave_path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Program program(args, case_dir.path());
    EXPECT_EQ(program.Wait(), row.status);
    EXPECT_EQ(program.output(), kBanner + row.output);
    EXPECT_EQ(Listing(case_dir.path()), before);
    for (const Plant& plant : plants) {
      if (plant.kind == Plant::kFile) {
        EXPECT_EQ(ReadText(case_dir.File(plant.name)), plant.what);
      }
    }
    ExpectSecretUntouched();
    EXPECT_EQ(PtyPair::Queued(modem.slave()), 0);
    EXPECT_FALSE(modem.Raw());
    EXPECT_FALSE(terminal_.Raw());
  }
}

TEST_F(SharedFolder, WhatAnotherUserPlantedIsNeverHandedOverCountedOrWritten) {
  // The hand-over program tells what each piece it is given holds.
  TempDir tools;
  const std::string record = tools.File("handed");
  const std::string program_path = tools.File("take");
  WriteFileBytes(program_path, [&] {
    const std::string text = "#!/bin/sh\necho \"$1\" >> " + record +
                             "\ncat \"$1\" >> " + record + "\n";
    return Bytes(text.begin(), text.end());
  }());
  ASSERT_EQ(chmod(program_path.c_str(), 0755), 0);
  PtyPair modem;
  const struct {
    const char* what;
    std::vector<Plant> plants;
    std::vector<std::string> args;
    // Bytes fed at a split size of 1K: 3000 rotate twice.
    size_t fed;
    // A line the program prints.
    std::string said;
    // Pieces closed.
    size_t rotations;
    // Hand-overs run only where nobody else can move a name: in a sticky
    // folder, the others' names planted beforehand.
    bool sticky = false;
  } rows[] = {
      {"a link to root's file as an earlier piece, with a state that names it",
       {{Plant::kLink, "dm_log_00.bin", "@secret"},
        {Plant::kFile, "dm_log.handover", "next 0 running -1\n"},
        {Plant::kOurFile, "dm_log.handover.last", "last 0\n"}},
       {"-a", "-z", program_path},
       0,
       "Ignored dm_log.handover: not a regular file of this program's user \n",
       0,
       true},
      {"a second name of root's file as an earlier piece, in root's state",
       {{Plant::kOurHardLink, "dm_log_00.bin", "@secret"},
        {Plant::kOurFile, "dm_log.handover", "next 0 running -1\n"}},
       {"-a", "-z", program_path},
       0,
       "",
       0,
       true},
      // The state's temporary names cannot be guessed: one planted at the
      // old fixed name is in nobody's way.
      {"a link at the hand-over state's old temporary name",
       {{Plant::kLink, "dm_log.handover.new", "@secret"}},
       {"-a", "-z", program_path, "-mf", "1"},
       3000,
       "",
       2,
       true},
      // The next active file's temporary name is no name anyone can hold.
      {"a link at the name the next active file once took",
       {{Plant::kLink, "dm_log.bin.new", "@secret"}},
       {"-mf", "1"},
       3000,
       "",
       2},
      {"another user's file at the name the next active file once took",
       {{Plant::kFile, "dm_log.bin.new", "theirs\n"}},
       {"-mf", "1"},
       3000,
       "",
       2},
      {"a piece at the top of the numbers",
       {{Plant::kFile, "dm_log_2147483646.bin.gz", "theirs\n"}},
       {"-a"},
       1000,
       "",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir case_dir;
    ASSERT_EQ(chmod(case_dir.path().c_str(), row.sticky ? 01777 : 0777), 0);
    const std::vector<Plant> plants = PlantAll(case_dir.path(), row.plants);
    if (HasFatalFailure()) return;
    (void)unlink(record.c_str());
    std::vector<std::string> args = {"-p", modem.slave_path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Program program(args, case_dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(row.fed, 7);
    if (!data.empty()) {
      ASSERT_TRUE(FeedInSteps(modem, data, 500));
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.output();
    if (!row.said.empty()) {
      EXPECT_NE(program.output().find(row.said), std::string::npos)
          << program.output();
    }
    EXPECT_EQ(program.output().find("No piece number left"), std::string::npos)
        << program.output();
    EXPECT_EQ(Rotations(program.output()), row.rotations) << program.output();
    // Left alone, but for a hand-over state, replaced at its first save.
    for (const Plant& plant : plants) {
      if (plant.kind == Plant::kFile && plant.name != "dm_log.handover") {
        EXPECT_EQ(ReadText(case_dir.File(plant.name)), plant.what);
      }
    }
    // Every byte in this run's files (an earlier piece of the other user's
    // is no file of this run's).
    EXPECT_EQ(DescribeDifference(
                  data, data.empty()
                            ? ReadFileBytes(case_dir.File("dm_log.bin"))
                            : CapturedStream(case_dir.path(), "dm_log", "bin")),
              "");
    ExpectSecretUntouched();
    EXPECT_EQ(ReadText(record).find(kSecret), std::string::npos)
        << ReadText(record);
    // Captures are not for others to read.
    struct stat active;
    ASSERT_EQ(stat(case_dir.File("dm_log.bin").c_str(), &active), 0);
    EXPECT_EQ(active.st_mode & 0007, 0u) << std::oct << active.st_mode;
  }
}

// Another user's object of any kind at the hand-over state's name, or at
// its copy's, is no state of the program's, judged by its owner: it counts
// as lost, so that without the other one of ours the start is refused with
// the number to go on from; with it, root replaces the object at its first
// save; a service user, who cannot replace it in a sticky folder of root's,
// is refused at the start rather than run without a state.
TEST_F(SharedFolder, AnotherUsersObjectAtTheStatesNamesIsNotOurs) {
  const uid_t service = UnusedUid(UnusedUid() + 1);
  const std::string ignored =
      "Ignored dm_log.handover: not a regular file of this program's user \n";
  const struct {
    const char* what;
    std::vector<Plant> plants;
    bool as_service;
    // Empty: the run goes on, and ends with a state of its own.
    std::string refused_name;
    std::string said;
    // Lost with nothing current beside it: the start is refused.
    bool lost = false;
  } rows[] = {
      {"another user's socket as the state, root's capture",
       {{Plant::kSocket, "dm_log.handover", ""}},
       false,
       "",
       ignored,
       true},
      {"another user's closed file as the state, root's capture",
       {{Plant::kClosedFile, "dm_log.handover", ""}},
       false,
       "",
       ignored,
       true},
      {"another user's closed file as the copy, root's capture",
       {{Plant::kClosedFile, "dm_log.handover.last", ""}},
       false,
       "",
       "",
       true},
      {"another user's socket as the state, our copy, root's capture",
       {{Plant::kSocket, "dm_log.handover", ""},
        {Plant::kOurFile, "dm_log.handover.last", "last 0\n"}},
       false,
       "",
       ignored},
      {"another user's closed file as the copy, our state, root's capture",
       {{Plant::kClosedFile, "dm_log.handover.last", ""},
        {Plant::kOurFile, "dm_log.handover", "next 0 running -1 last 0\n"}},
       false,
       "",
       ""},
      {"nothing in the way, a service user's capture", {}, true, "", ""},
      {"another user's closed file as the state, a service user's capture",
       {{Plant::kClosedFile, "dm_log.handover", ""}},
       true,
       "dm_log.handover",
       ""},
      {"another user's socket as the copy, a service user's capture",
       {{Plant::kSocket, "dm_log.handover.last", ""}},
       true,
       "dm_log.handover.last",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir case_dir;
    ASSERT_EQ(chmod(case_dir.path().c_str(), 01777), 0);
    PlantAll(case_dir.path(), row.plants);
    if (HasFatalFailure()) return;
    // Each test program has a devpts instance of its own, numbered from 0:
    // to a capture of another user, which cannot look at root's
    // descriptors, a session of another test program on a pty of the same
    // number would be this pty's. Its number is above the ones they use.
    std::vector<std::unique_ptr<PtyPair>> below;
    while (row.as_service && below.size() < 200) {
      below.push_back(std::make_unique<PtyPair>());
    }
    PtyPair modem;
    Launch launch;
    if (row.as_service) {
      launch.as_user = service;
      ASSERT_EQ(chown(modem.slave_path().c_str(), service, service), 0);
    }
    Program program({"-p", modem.slave_path(), "-a", "-z", "/bin/true"},
                    case_dir.path(), launch);
    if (!row.refused_name.empty()) {
      EXPECT_EQ(program.Wait(), 252);
      EXPECT_EQ(program.output(),
                kBanner + "Refused -a for dm_log.bin: " + row.refused_name +
                    " is another user's and cannot be replaced (have it "
                    "removed, or use a folder of this program's user) \n"
                    "Invalid Parameter\n");
      EXPECT_FALSE(FileExists(case_dir.File("dm_log.bin")));
      continue;
    }
    if (row.lost) {
      EXPECT_EQ(program.Wait(), 254);
      EXPECT_NE(program.output().find(
                    "Hand-over state of dm_log.bin lost and no source shows "
                    "its last piece: write the number to go on from, echo "
                    "'last N' > dm_log.handover.last (numbering from 00 again "
                    "would give the store's names to other bytes) \n"),
                std::string::npos)
          << program.output();
      continue;
    }
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.output();
    if (!row.said.empty()) {
      EXPECT_NE(program.output().find(row.said), std::string::npos)
          << program.output();
    }
    EXPECT_EQ(program.output().find("cannot be saved"), std::string::npos)
        << program.output();
    // Both names now the capture's own, as it saved them.
    for (const std::string name : {"dm_log.handover", "dm_log.handover.last"}) {
      struct stat node = {};
      ASSERT_EQ(lstat(case_dir.File(name).c_str(), &node), 0) << name;
      EXPECT_TRUE(S_ISREG(node.st_mode)) << name;
      EXPECT_EQ(node.st_uid, row.as_service ? service : 0u) << name;
    }
    EXPECT_EQ(ReadText(case_dir.File("dm_log.handover.last")), "last 0\n");
  }
}

// A rotation cut short (by a power cut, a kill) leaves the active file with
// the piece's second name, or the next active file under its temporary
// name (random, or the fixed one of earlier versions): the next start keeps the
// piece's bytes whole and once, and clears the temporary name.
TEST(SharedFolderStart, WhatARotationCutShortLeftIsSortedOut) {
  const struct {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {{"a run that starts afresh", {}},
              {"a run that keeps earlier ones", {"-a"}}};
  PtyPair modem;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const Bytes earlier = Pattern(700, 1);
    WriteFileBytes(dir.File("dm_log.bin"), earlier);
    ASSERT_EQ(
        link(dir.File("dm_log.bin").c_str(), dir.File("dm_log_00.bin").c_str()),
        0);
    WriteFileBytes(dir.File("dm_log.bin.new"), Bytes{1, 2, 3});
    const std::string left = "dm_log.bin.new-0123456789abcdef";
    WriteFileBytes(dir.File(left), Bytes{4, 5, 6});
    std::vector<std::string> args = {"-p", modem.slave_path()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Program program(args, dir.path());
    ASSERT_TRUE(program.WaitForOutput(kReady)) << program.output();
    const Bytes data = Pattern(500, 2);
    ASSERT_TRUE(FeedInSteps(modem, data, 500));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(program.output(),
              kBanner + Announce("dm_log.bin") + Total(data.size()));
    EXPECT_EQ(
        DescribeDifference(earlier, ReadFileBytes(dir.File("dm_log_00.bin"))),
        "");
    EXPECT_EQ(DescribeDifference(data, ReadFileBytes(dir.File("dm_log.bin"))),
              "");
    EXPECT_FALSE(FileExists(dir.File("dm_log_01.bin")));
    EXPECT_FALSE(FileExists(dir.File("dm_log.bin.new")));
    EXPECT_FALSE(FileExists(dir.File(left)));
  }
}

const std::string kInUse =
    "Log file dm_log.bin is in use by another capture \n";

// A second capture whose port is not there yet: it would hold the log's
// name while the first rotates, and take the first one's piece once its
// port came.
TEST(SecondCapture, OneWaitingForItsPortIsRefusedAtOnce) {
  TempDir dir;
  TempDir port_dir;
  PtyPair modem, other_modem;
  Program first({"-p", modem.slave_path(), "-mf", "2"}, dir.path());
  ASSERT_TRUE(first.WaitForOutput(kReady)) << first.output();
  const Bytes part1 = Pattern(1500, 1);
  ASSERT_TRUE(FeedInSteps(modem, part1, 500));
  const std::string later = port_dir.File("later");
  Program second({"-w", "-p", later}, dir.path());
  // Its first message, whichever it is.
  ASSERT_TRUE(second.WaitForOutput(" \n")) << second.output();
  const Bytes part2 = Pattern(5000, 2);
  ASSERT_TRUE(FeedInSteps(modem, part2, 500));
  ASSERT_TRUE(PointLink(later, other_modem.slave_path()));
  EXPECT_EQ(second.Wait(), 254);
  EXPECT_EQ(second.output(), kBanner + kInUse);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  Bytes fed(part1);
  fed.insert(fed.end(), part2.begin(), part2.end());
  EXPECT_EQ(
      DescribeDifference(fed, CapturedStream(dir.path(), "dm_log", "bin")), "");
}

// Second captures of another port into the same log, started one after the
// other while the first rotates without a pause, until the first has
// rotated during twenty of them: each is refused, and the first loses
// nothing.
TEST(SecondCapture, IsRefusedWhileTheFirstRotatesAndTakesNothing) {
  TempDir dir;
  PtyPair modem, other_modem;
  Program first({"-p", modem.slave_path(), "-mf", "2"}, dir.path());
  ASSERT_TRUE(first.WaitForOutput(kReady)) << first.output();
  std::atomic<bool> stop{false};
  std::atomic<bool> fed_whole{true};
  Bytes fed;
  std::thread feeder([&] {
    for (unsigned seed = 1; !stop; ++seed) {
      const Bytes chunk = Pattern(1024, seed);
      if (!FeedInSteps(modem, chunk, chunk.size())) {
        fed_whole = false;
        return;
      }
      fed.insert(fed.end(), chunk.begin(), chunk.end());
    }
  });
  int overlapped = 0;
  for (int tries = 0; overlapped < 20 && tries < 500; ++tries) {
    const size_t before = Rotations(first.output());
    Program second({"-p", other_modem.slave_path()}, dir.path());
    const int status = second.Wait();
    EXPECT_EQ(status, 254);
    EXPECT_EQ(second.output(), kBanner + kInUse);
    if (status != 254) break;
    if (Rotations(first.output()) > before) ++overlapped;
  }
  stop = true;
  feeder.join();
  EXPECT_EQ(overlapped, 20);
  EXPECT_TRUE(fed_whole);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(
      DescribeDifference(fed, CapturedStream(dir.path(), "dm_log", "bin")), "");
  EXPECT_EQ(first.output().find("Failed"), std::string::npos) << first.output();
}

}  // namespace
