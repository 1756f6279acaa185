// The packaged service's command under restarts: killed with SIGKILL at
// random moments and started again while the simulated modem feeds, on a
// filesystem small enough that the free-space floor removes pieces. The
// store the hand-overs fill and the folder together must hold what the
// runs wrote, in the stream's order, without a byte twice, but for the
// pieces the journal says the floor removed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_value.h"
#include "modem.h"

namespace {

// Bytes a second from the modem: some hundreds of KiB a run.
constexpr unsigned long long kRate = 300000;
// The floor the service keeps, and a filesystem 6 MiB above it.
constexpr int kFloorMiB = 64;
constexpr int kFolderMiB = kFloorMiB + 6;

// A filesystem of its own for the folder: a size-limited tmpfs in a mount
// namespace of the test's process (the capture and the modem, its
// children, see it; nothing outside does).
bool MountSmallFilesystem(const std::string& at) {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const std::string size = "size=" + std::to_string(kFolderMiB) + "m";
  return mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// modem_sim's random pattern for a seed: xorshift64*, as the simulator
// forms it, so that the test knows every byte it may have sent.
Bytes ModemStream(unsigned long long seed, size_t size) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  Bytes out(size);
  for (auto& b : out) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    b = static_cast<unsigned char>((state * 2685821657736338717ULL) >> 56);
  }
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where Piece sits in the stream at or after From: its first bytes found,
// then the whole piece compared. npos when it is not there.
size_t Locate(const Bytes& stream, const Bytes& piece, size_t from) {
  if (piece.empty() || from >= stream.size()) return std::string::npos;
  const size_t probe = std::min<size_t>(piece.size(), 64);
  auto at = stream.begin() + static_cast<long>(from);
  for (;;) {
    at = std::search(at, stream.end(), piece.begin(),
                     piece.begin() + static_cast<long>(probe));
    if (at == stream.end()) return std::string::npos;
    const auto offset = static_cast<size_t>(at - stream.begin());
    if (offset + piece.size() <= stream.size() &&
        std::equal(piece.begin(), piece.end(), at)) {
      return offset;
    }
    ++at;
  }
}

// How the hand-over ships the pieces, and how many kills a soak takes.
struct SoakKind {
  const char* name;
  int kills;
  // Moves each piece to the store (copies, then deletes it), failing while
  // the remote is down: from the start of run down_from to that of run
  // down_to; otherwise copies each piece and never fails.
  bool moves;
  int down_from;
  int down_to;
};

void Soak(const SoakKind& kind) {
  TempDir dir;
  const std::string folder = dir.File("folder");
  const std::string store = dir.File("store");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  if (!MountSmallFilesystem(folder)) {
    GTEST_SKIP() << "no mount namespace for a small filesystem here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};

  const char* seed_text = getenv("DIAGTAP_SOAK_SEED");
  const unsigned long long seed =
      seed_text != nullptr
          ? strtoull(seed_text, nullptr, 10)
          : static_cast<unsigned long long>(
                std::chrono::system_clock::now().time_since_epoch().count()) %
                1000000;
  printf("restart soak seed %llu (DIAGTAP_SOAK_SEED=%llu repeats it)\n", seed,
         seed);
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> moment_ms(200, 3500);
  std::vector<int> moments;
  long long planned_ms = 0;
  for (int n = 0; n < kind.kills; ++n) {
    moments.push_back(moment_ms(random));
    planned_ms += moments.back();
  }
  // The feed outlasts the kills; the last run reads it to its end.
  const size_t total = static_cast<size_t>(
      kRate * static_cast<unsigned long long>((planned_ms + 4000) / 1000));

  // The hand-over copies each piece into the store under its name, whole
  // or not at all; slowly, so that kills cut some short. A moving one
  // deletes the piece once it is in the store, and fails while the remote
  // is down.
  const std::string copy = dir.File("copy");
  const std::string down = dir.File("down");
  const std::string script =
      "#!/bin/sh\nset -e\nname=${1##*/}\nsleep 0.4\n" +
      std::string(kind.moves ? "[ -e \"" + down + "\" ] && exit 1\n" : "") +
      "cp -- \"$1\" \"" + store + "/$name.part\"\nmv -f -- \"" + store +
      "/$name.part\" \"" + store + "/$name\"\n" +
      (kind.moves ? "rm -- \"$1\"\n" : "");
  WriteFileBytes(copy, Bytes(script.begin(), script.end()));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string journal = dir.File("journal.jsonl");

  ModemSim modem({"--total", std::to_string(total), "--rate",
                  std::to_string(kRate), "--pattern", "random", "--seed",
                  std::to_string(seed)});
  ASSERT_NE(modem.port(), "");
  const std::vector<std::string> command = {
      "-w", "-a",         "-free", std::to_string(kFloorMiB),
      "-p", modem.port(), "-o",    "dm_log.bin",
      "-z", copy,         "-j",    journal};
  int disk_full_ends = 0;
  for (int run = 0; run <= kind.kills; ++run) {
    if (kind.moves && run == kind.down_from) WriteFileBytes(down, {});
    if (kind.moves && run == kind.down_to) unlink(down.c_str());
    Program program(command, folder);
    if (run < kind.kills) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(moments[static_cast<size_t>(run)]));
      program.Signal(SIGKILL);
      const int status = program.Wait();
      // The floor may leave no piece to remove: the service would end, and
      // systemd would start it again, as this does.
      if (status != 1000 + SIGKILL) ++disk_full_ends;
      continue;
    }
    // The last run reads the feed to its end and stops as systemd stops it.
    ASSERT_EQ(modem.Wait(static_cast<int>(planned_ms) + 120000), 0);
    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(60000), 0) << program.output();
  }

  const Bytes stream = ModemStream(seed, total);
  const std::vector<JsonValue> records = ReadJournal(journal);
  std::map<std::string, std::string> removed;  // name -> reason
  int repeats = 0, handed = 0, starts = 0, failures = 0;
  for (const JsonValue& r : records) {
    const std::string type = r["type"].Str();
    if (type == "removed") removed[Base(r["name"].Str())] = r["reason"].Str();
    if (type == "handover-again") ++repeats;
    if (type == "handover") ++handed;
    if (type == "handover" && r["result"].Str() != "ok" &&
        r["result"].Str() != "left") {
      ++failures;
    }
    if (type == "start") ++starts;
  }
  EXPECT_EQ(starts, kind.kills + 1);
  // The budget's words only for the budget's removals: a piece a killed
  // run had shipped is already gone at the next start, never "given up"
  // as removed.
  for (const JsonValue& r : OfType(records, "handover")) {
    if (r["result"].Str() == "given up") {
      EXPECT_EQ(removed.count(Base(r["name"].Str())), 1u) << r["name"].Str();
    }
  }

  // Every number of the sequence: in the folder, in the store, or removed.
  std::set<std::string> names;
  for (const std::string& n : Names(folder)) names.insert(n);
  for (const std::string& n : Names(store)) names.insert(n);
  int last = -1;
  for (const std::string& n : names) {
    int number = 0;
    if (sscanf(n.c_str(), "dm_log_%d.bin", &number) == 1) {
      last = std::max(last, number);
    }
  }
  for (const auto& r : removed) {
    int number = 0;
    if (sscanf(r.first.c_str(), "dm_log_%d.bin", &number) == 1) {
      last = std::max(last, number);
    }
  }
  ASSERT_GE(last, kind.kills - 1);
  size_t at = 0, kept_bytes = 0, skipped = 0;
  int pieces = 0, lost_pieces = 0;
  for (int number = 0; number <= last + 1; ++number) {
    char name[32];
    snprintf(name, sizeof(name), "dm_log_%02d.bin", number);
    const bool is_active = number == last + 1;
    const std::string piece_name = is_active ? "dm_log.bin" : name;
    SCOPED_TRACE(piece_name);
    const std::string in_folder = folder + "/" + piece_name;
    const std::string in_store = store + "/" + piece_name;
    const bool here = FileExists(in_folder);
    const bool stored = !is_active && FileExists(in_store);
    const auto gone = removed.find(piece_name);
    if (!here && !stored) {
      ASSERT_FALSE(is_active);
      // Removed before its hand-over: lost, and said so.
      ASSERT_NE(gone, removed.end()) << "a piece missing without a record";
      EXPECT_NE(gone->second.find("before"), std::string::npos) << gone->second;
      ++lost_pieces;
      continue;
    }
    // Removed from the folder only after its hand-over (a moved piece is
    // gone from it then too).
    if (!kind.moves) {
      EXPECT_EQ(here, gone == removed.end()) << piece_name;
    }
    const Bytes data = ReadFileBytes(here ? in_folder : in_store);
    if (here && stored) {
      EXPECT_TRUE(ReadFileBytes(in_store) == data) << "store copy differs";
    }
    if (!is_active) ++pieces;
    if (data.empty()) continue;
    const size_t offset = Locate(stream, data, at);
    ASSERT_NE(offset, std::string::npos)
        << "not in the stream after offset " << at << " (" << data.size()
        << " bytes)";
    skipped += offset - at;
    at = offset + data.size();
    kept_bytes += data.size();
  }
  for (const auto& r : removed) {
    EXPECT_FALSE(FileExists(folder + "/" + r.first)) << r.first;
  }
  printf(
      "restart soak (%s): %zu bytes fed, %d kills (%d runs ended by the "
      "floor first), %d pieces, %zu removed (%d before their hand-over), %d "
      "hand-overs (%d failed, tried again), %d repeated; %zu bytes kept in "
      "order, %zu bytes between them (not read, lost with a killed run's "
      "buffer, or removed)\n",
      kind.name, total, kind.kills, disk_full_ends, pieces, removed.size(),
      lost_pieces, handed, failures, repeats, kept_bytes, skipped);
  // The journal places every byte it recorded in the folder or the store.
  const std::string check = "python3 '" + SourceFile("tools/journal-check") +
                            "' '" + journal + "' '" + folder + "' '" + store +
                            "'";
  EXPECT_EQ(system(check.c_str()), 0) << check;
  if (kind.moves) {
    EXPECT_GT(failures, 0) << "no hand-over failed while the remote was down";
  } else {
    EXPECT_GT(removed.size(), 0u) << "the floor removed nothing";
  }
}

TEST(RestartSoak, TheServicesCommandKilledAndRestartedKeepsEveryPieceInOrder) {
  Soak({"copies", 20, false, 0, 0});
}

TEST(RestartSoak, AMovingHandOverThatFailsForAWhileLosesNoPiece) {
  Soak({"moves, remote down for a while", 10, true, 3, 7});
}

}  // namespace
