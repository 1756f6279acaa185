// Waiting for the port: with -w a port that does not exist yet at start is
// opened the moment it appears, and so is a port lost during a capture
// when it comes back. Its directory is watched with inotify, and
// so is the directory of a symbolic link's target (udev's
// /dev/serial/by-id links), or the nearest ancestor that exists while a
// directory on the way is still missing; where inotify is not available
// the wait falls back to a short poll. A node that appears is opened once
// its mode lets this user in, which udev sets just after it appears.
#include "port/portwait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "diagtap.h"
#include "port/stop.h"
#include "port/terminal.h"
#include "runevents.h"
#include "shown.h"

namespace {

// How often the wait looks at the stop requests, and how often it looks
// for the port where inotify is not available.
constexpr int kPortWaitWakeMs = 50;
// How long a port that appeared during the wait may stay closed to this
// user: udev gives a new node its group and mode a moment after the kernel
// makes it, root's alone until then. Past that, the open reports it.
constexpr long long kPortSettleMs = 5000;

constexpr uint32_t kWatchEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsDirectory(const char* Path) {
  struct stat Info = {};
  return stat(Path, &Info) == 0 && S_ISDIR(Info.st_mode);
}

// The nearest directory above Path that exists; false when none does (a
// relative path whose working directory went away).
bool NearestExistingDirectory(const char* Path, char (&Dir)[kWatchPathSize]) {
  char Current[kWatchPathSize];
  if (!CopyBounded(Current, Path)) return false;
  for (;;) {
    DirectoryOf(Current, Dir);
    if (IsDirectory(Dir)) return true;
    if (strcmp(Dir, ".") == 0 || strcmp(Dir, "/") == 0) return false;
    (void)CopyBounded(Current, Dir);
  }
}

bool Listed(const char (*Dirs)[kWatchPathSize], int Count, const char* Dir) {
  for (int Index = 0; Index < Count; ++Index) {
    if (strcmp(Dirs[Index], Dir) == 0) return true;
  }
  return false;
}

bool PortExists() {
  struct stat Info = {};
  return stat(gDiagModemPort, &Info) == 0;
}

bool PortAccessible() { return access(gDiagModemPort, R_OK | W_OK) == 0; }

// The inotify instance of a wait; -1 where inotify is not available. It
// outlives the wait until the port is open: closing an instance takes the
// kernel tens of milliseconds, which must not delay the open.
int gPortWatch = -1;

// Watches every directory where the port's appearance shows now. A
// directory watched before stays watched (adding it again changes
// nothing); one that left the way only wakes the wait for nothing.
void ArmWatches() {
  if (gPortWatch < 0) return;
  char Dirs[kMaxWatchDirs][kWatchPathSize];
  const int Count = PortWatchDirectories(gDiagModemPort, Dirs, kMaxWatchDirs);
  for (int Index = 0; Index < Count; ++Index) {
    // A directory that went away in the meantime shows as an event of its
    // parent's watch, which arms again.
    (void)inotify_add_watch(gPortWatch, Dirs[Index], kWatchEvents);
  }
}

// Reads every event waiting; what they were does not matter, only that
// something changed on the way to the port.
void DrainEvents(int Watch) {
  alignas(inotify_event) char Events[4096];
  while (read(Watch, Events, sizeof(Events)) > 0) {
  }
}

}  // namespace

bool FollowLink(const char* Link, char (&Next)[kWatchPathSize]) {
  struct stat Info = {};
  if (lstat(Link, &Info) != 0 || !S_ISLNK(Info.st_mode)) return false;
  char Target[kWatchPathSize];
  const ssize_t Len = readlink(Link, Target, sizeof(Target) - 1);
  if (Len <= 0) return false;
  Target[Len] = '\0';
  if (Target[0] == '/') return CopyBounded(Next, Target);
  // A relative target is relative to the link's directory.
  char Dir[kWatchPathSize];
  DirectoryOf(Link, Dir);
  const int Joined = snprintf(Next, sizeof(Next), "%s/%s", Dir, Target);
  return Joined >= 0 && static_cast<size_t>(Joined) < sizeof(Next);
}

int PortWatchDirectories(const char* Port, char (*Dirs)[kWatchPathSize],
                         int MaxDirs) {
  int Count = 0;
  char Current[kWatchPathSize];
  if (!CopyBounded(Current, Port)) return 0;
  for (int Hop = 0; Hop <= kMaxLinkHops && Count < MaxDirs; ++Hop) {
    char Dir[kWatchPathSize];
    if (NearestExistingDirectory(Current, Dir) && !Listed(Dirs, Count, Dir)) {
      (void)CopyBounded(Dirs[Count], Dir);
      ++Count;
    }
    char Next[kWatchPathSize];
    if (!FollowLink(Current, Next)) break;
    (void)CopyBounded(Current, Next);
  }
  return Count;
}

bool AwaitDiagPortAppearance(bool (*StopRequested)()) {
  // A name that is not there for another reason (no name, no permission)
  // goes to the open, which reports it.
  struct stat Info = {};
  if (gDiagModemPort[0] == '\0' || stat(gDiagModemPort, &Info) == 0) {
    return true;
  }
  const int StatErrno = errno;
  if (StatErrno != ENOENT && StatErrno != ENOTDIR) return true;
  printf("Waiting for Diag port %s to appear \n", Shown(gDiagModemPort).Text);
  (void)fflush(stdout);
  WatchDiagPortWay();
  long long SettleUntilMs = -1;
  for (;;) {
    // Armed before the look, so that nothing appears unseen in between.
    if (PortExists()) {
      if (PortAccessible()) return true;
      const long long NowMs = MonotonicMs();
      if (SettleUntilMs < 0) SettleUntilMs = NowMs + kPortSettleMs;
      if (NowMs >= SettleUntilMs) return true;
    }
    if (StopRequested()) break;
    (void)ConsoleFlushQueue();
    RecheckTerminal();
    // Without inotify this is the short poll; with it, the wake-up for
    // the stop requests.
    AwaitDiagPortChange(kPortWaitWakeMs);
  }
  EndDiagPortWait();
  return false;
}

void WatchDiagPortWay() {
  if (gPortWatch < 0) gPortWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ArmWatches();
}

void AwaitDiagPortChange(int TimeoutMs) {
  pollfd Entry = {gPortWatch, POLLIN, 0};
  if (poll(&Entry, gPortWatch >= 0 ? 1 : 0, TimeoutMs) > 0) {
    DrainEvents(gPortWatch);
    // The way to the port may have changed (a directory or a link
    // appeared): watch where it leads now.
    ArmWatches();
  }
}

void EndDiagPortWait() {
  if (gPortWatch >= 0) (void)close(gPortWatch);
  gPortWatch = -1;
}
