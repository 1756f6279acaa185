// A hand-over's descendants (a recipe's own sleep, rclone or curl) stay in
// its process group when the capture and the hand-over are killed; the
// next start repeats the piece, so they must be gone first.
#include "folder/leftover.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How long the start waits for a group it ended, at most.
constexpr int kGoneWaitMs = 2000;
constexpr int kGoneTickMs = 10;

// Fields of /proc/<pid>/stat after the command's name, counted from its
// third field: the state, the parent, the group, ..., the start time.
constexpr int kGroupField = 5;
constexpr int kStartField = 22;

// The fields Group and Start of the process Pid; false when it is gone or a
// zombie (nothing of it runs any more).
bool ReadStat(pid_t Pid, pid_t* Group, unsigned long long* Start) {
  char Path[40];
  const int Made = snprintf(Path, sizeof(Path), "/proc/%d/stat", Pid);
  if (Made <= 0 || static_cast<size_t>(Made) >= sizeof(Path)) return false;
  const int Fd = open(Path, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Text[1024];
  const ssize_t Got = read(Fd, Text, sizeof(Text) - 1);
  (void)close(Fd);
  if (Got <= 0) return false;
  Text[Got] = '\0';
  // The name may hold spaces and parentheses: the last ")" ends it.
  const char* At = strrchr(Text, ')');
  if (At == nullptr || At[1] != ' ') return false;
  At += 2;
  if (*At == 'Z' || *At == 'X') return false;
  for (int Field = 3; Field < kStartField && At != nullptr; ++Field) {
    if (Field == kGroupField) *Group = static_cast<pid_t>(atol(At));
    At = strchr(At, ' ');
    if (At != nullptr) ++At;
  }
  if (At == nullptr) return false;
  *Start = strtoull(At, nullptr, 10);
  return true;
}

// Whether a live process of the group Group is left.
bool GroupLives(pid_t Group) {
  DIR* Processes = opendir("/proc");
  if (Processes == nullptr) return kill(-Group, 0) == 0;
  bool Lives = false;
  while (const dirent* Entry = readdir(Processes)) {
    char* End = nullptr;
    const long Pid = strtol(Entry->d_name, &End, 10);
    if (End == Entry->d_name || *End != '\0' || Pid <= 0) continue;
    pid_t Its = 0;
    unsigned long long Start = 0;
    if (ReadStat(static_cast<pid_t>(Pid), &Its, &Start) && Its == Group) {
      Lives = true;
      break;
    }
  }
  (void)closedir(Processes);
  return Lives;
}

}  // namespace

unsigned long long ProcessStartTime(pid_t Pid) {
  pid_t Group = 0;
  unsigned long long Start = 0;
  return ReadStat(Pid, &Group, &Start) ? Start : 0;
}

bool EndLeftOverGroup(pid_t Group, unsigned long long Start) {
  if (Group <= 1) return true;
  pid_t LeaderGroup = 0;
  unsigned long long LeaderStart = 0;
  // The number is another process's now: the group ended long ago.
  if (ReadStat(Group, &LeaderGroup, &LeaderStart) &&
      (LeaderStart != Start || LeaderGroup != Group)) {
    return true;
  }
  if (!GroupLives(Group)) return true;
  (void)kill(-Group, SIGKILL);
  for (int Waited = 0; Waited < kGoneWaitMs; Waited += kGoneTickMs) {
    if (!GroupLives(Group)) return true;
    (void)poll(nullptr, 0, kGoneTickMs);
  }
  return false;
}
