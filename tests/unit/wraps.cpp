/*
 * Stands between the code under test and the C library: a __wrap_ function answers as a test has
 * arranged, or passes the call on to its __real_ counterpart. The arrangements live in global
 * variables, whose starting values let calls through, except that pauses are counted and not
 * slept. File calls such as open, rename and fwrite first ask FailThisCall, which numbers them in
 * one shared sequence and picks one to fail. Syncs can also be logged by RecordSync, and both
 * free-space calls take their answer from AnswerFreeSpace.
 */
#include "wraps.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int gPauseCount = 0;
unsigned long long gPausedMicroseconds = 0;
bool gPausesSleep = false;
void (*gOnPause)() = nullptr;
size_t gFailAllocationOfSize = 0;
speed_t gSpeedTheDriverTakes = B0;
int gFailingReads = 0;
int gReadErrno = 0;
bool gInotifyUnavailable = false;
const char* gSyncRecord = nullptr;
void (*gBeforeTcgetattr)() = nullptr;
const char* gFreeSpaceFile = nullptr;
int gFreeSpaceLooks = 0;
// Off is -1 and not 0, because 0 is a valid time to answer with.
long long gRealtimeUs = -1;
long long gRealtimeUsPerSync = 0;
long long gMonotonicMs = -1;
const serial_icounter_struct* gLineCounts = nullptr;
int gFailFileCallAt = 0;
void (*gBeforeRenameAt)(int dir, const char* from, const char* to) = nullptr;
int gFileCallsSeen = 0;
const char* gFailedFileCall = nullptr;

namespace {

// Whether this call is the one to fail; it then fails with EIO.
bool FailThisCall(const char* name) {
  if (gFailFileCallAt <= 0) return false;
  // With gFailFileCallAt at 3 and the counter at 0, two calls pass, leaving the counter at 2, and
  // the third fails. The counter keeps its 3 afterwards, so it has to be put back to 0 before the
  // next arming.
  if (++gFileCallsSeen != gFailFileCallAt) return false;
  // Disarming here lets the calls that follow succeed, so a test can watch the recovery from a
  // single failure.
  gFailFileCallAt = 0;
  gFailedFileCall = name;
  errno = EIO;
  return true;
}

void RecordSync(int fd) {
  if (gSyncRecord == nullptr) return;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // The /proc link gives the name the file has now, not the one it was opened by, so a rename
  // before the sync shows in the record. readlink adds no terminating zero, hence the string built
  // from the length below.
  const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
  struct stat node = {};
  if (length < 0 || fstat(fd, &node) != 0) return;
  std::string line(path, static_cast<size_t>(length));
  // A 120-byte file /tmp/a.log is recorded as its path, a tab and 120; the directory as /tmp/.
  line += S_ISDIR(node.st_mode) ? "/\n"
                                : "\t" + std::to_string(node.st_size) + "\n";
  // Opened and closed for each line, so no descriptor stays behind in the program; O_APPEND puts
  // each line after those already there.
  const int out =
      open(gSyncRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, line.data(), line.size());
  close(out);
}

// The free bytes the test's file gives, as blocks of 1 KiB.
template <typename Fs>
bool AnswerFreeSpace(Fs* fs) {
  if (gFreeSpaceFile == nullptr) return false;
  // Counted before the file is opened, so an answer counts even when the file cannot be read.
  ++gFreeSpaceLooks;
  char text[32] = {};
  const int fd = open(gFreeSpaceFile, O_RDONLY | O_CLOEXEC);
  // One byte is held back, so the zeroed buffer still ends the text for strtoull. A file that is
  // missing, empty or unreadable counts as no free space, not as an error.
  const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
  if (fd >= 0) close(fd);
  *fs = {};
  // Both unit sizes are equal, so multiplying the block counts by either gives the same bytes.
  fs->f_bsize = 1024;
  fs->f_frsize = 1024;
  // Rounds down to whole blocks: 2047 bytes give 1 block, 1023 give 0.
  fs->f_bavail = n > 0 ? strtoull(text, nullptr, 10) / 1024 : 0;
  // A gibibyte more is free for root alone, as on a filesystem with
  // reserved blocks: the floor counts only what the capture may use.
  fs->f_bfree = fs->f_bavail + (1u << 20);
  return true;
}

}  // namespace

// Covers the usleep variables only; the other arrangements stay set until a test clears them
// itself.
void ResetPauses() {
  gPauseCount = 0;
  gPausedMicroseconds = 0;
  gPausesSleep = false;
  gOnPause = nullptr;
}

extern "C" {
// The linker's wrap option sends calls of usleep to __wrap_usleep and binds __real_usleep to the
// library's own. It matches plain symbol names, so these need C linkage.
int __real_usleep(useconds_t usec);
void* __real_malloc(size_t size);
int __real_tcsetattr(int fd, int action, const termios* settings);
ssize_t __real_read(int fd, void* buf, size_t count);
int __real_inotify_init1(int flags);
int __real_fsync(int fd);
int __real_fdatasync(int fd);

int __real_statvfs(const char* path, struct statvfs* fs);
int __real_statvfs64(const char* path, struct statvfs64* fs);

int __wrap_statvfs(const char* path, struct statvfs* fs) {
  return AnswerFreeSpace(fs) ? 0 : __real_statvfs(path, fs);
}

int __wrap_statvfs64(const char* path, struct statvfs64* fs) {
  return AnswerFreeSpace(fs) ? 0 : __real_statvfs64(path, fs);
}

int __real_ioctl(int fd, unsigned long request, ...);

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // The one argument is taken as a pointer whatever the request, and handed on unchanged below.
  void* arg = va_arg(args, void*);
  va_end(args);
  // The descriptor is not looked at: the prepared counters answer for any of them.
  if (request == TIOCGICOUNT && gLineCounts != nullptr) {
    memcpy(arg, gLineCounts, sizeof(serial_icounter_struct));
    return 0;
  }
  return __real_ioctl(fd, request, arg);
}

int __real_clock_gettime(clockid_t clock, timespec* now);

int __wrap_clock_gettime(clockid_t clock, timespec* now) {
  if (clock == CLOCK_MONOTONIC && gMonotonicMs >= 0) {
    now->tv_sec = static_cast<time_t>(gMonotonicMs / 1000);
    // 1500 ms become 1 s and 500000000 ns, which keeps tv_nsec below one second.
    now->tv_nsec = static_cast<long>(gMonotonicMs % 1000) * 1000000;
    return 0;
  }
  // Reached for the monotonic clock too when it is not faked; each clock can be set without the
  // other.
  if (clock != CLOCK_REALTIME || gRealtimeUs < 0) {
    return __real_clock_gettime(clock, now);
  }
  now->tv_sec = static_cast<time_t>(gRealtimeUs / 1000000);
  now->tv_nsec = static_cast<long>(gRealtimeUs % 1000000) * 1000;
  return 0;
}

int __wrap_fsync(int fd) {
  // Comes first, so a sync made to fail leaves no record and does not move the clock.
  if (FailThisCall("fsync")) return -1;
  RecordSync(fd);
  if (gRealtimeUsPerSync > 0 && gRealtimeUs >= 0) {
    gRealtimeUs += gRealtimeUsPerSync;
  }
  return __real_fsync(fd);
}

int __wrap_fdatasync(int fd) {
  // Recorded like fsync, but neither counted among the calls to fail nor moving the clock.
  RecordSync(fd);
  return __real_fdatasync(fd);
}

int __wrap_inotify_init1(int flags) {
  if (gInotifyUnavailable) {
    errno = EMFILE;
    return -1;
  }
  return __real_inotify_init1(flags);
}

ssize_t __wrap_read(int fd, void* buf, size_t count) {
  // Any descriptor's read uses up one of the failures, not just the port's.
  if (gFailingReads > 0) {
    --gFailingReads;
    errno = gReadErrno;
    return -1;
  }
  return __real_read(fd, buf, count);
}

int __wrap_usleep(useconds_t usec) {
  ++gPauseCount;
  gPausedMicroseconds += usec;
  // Runs after the totals are updated, so the hook sees the current pause included.
  if (gOnPause != nullptr) gOnPause();
  return gPausesSleep ? __real_usleep(usec) : 0;
}

int __real_tcgetattr(int fd, termios* settings);

int __wrap_tcgetattr(int fd, termios* settings) {
  if (gBeforeTcgetattr != nullptr) gBeforeTcgetattr();
  return __real_tcgetattr(fd, settings);
}

int __wrap_tcsetattr(int fd, int action, const termios* settings) {
  if (gSpeedTheDriverTakes == B0) return __real_tcsetattr(fd, action, settings);
  // The caller's settings are const, so the speed is changed in a copy. The caller can still get
  // success back, and finds the other speed only by reading the settings again.
  termios taken = *settings;
  cfsetispeed(&taken, gSpeedTheDriverTakes);
  cfsetospeed(&taken, gSpeedTheDriverTakes);
  return __real_tcsetattr(fd, action, &taken);
}

int __real_open(const char* path, int flags, mode_t mode);
int __real_open64(const char* path, int flags, mode_t mode);
int __real_openat(int dir, const char* path, int flags, mode_t mode);
int __real_openat64(int dir, const char* path, int flags, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to,
                  int flags);
FILE* __real_fdopen(int fd, const char* mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* to);
int __real_fflush(FILE* stream);
int __real_fclose(FILE* stream);
ssize_t __real_pread(int fd, void* buf, size_t count, off_t at);
ssize_t __real_pread64(int fd, void* buf, size_t count, off64_t at);
int __real_ftruncate(int fd, off_t length);
int __real_ftruncate64(int fd, off64_t length);
int __real_fseeko(FILE* stream, off_t at, int whence);
int __real_fseeko64(FILE* stream, off64_t at, int whence);

// open and openat take their mode only with O_CREAT or O_TMPFILE; reading
// it always is what the C library's own wrappers do.
int __wrap_open(const char* path, int flags, mode_t mode) {
  return FailThisCall("open") ? -1 : __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, mode_t mode) {
  // Shares its name with open, so what gFailedFileCall reports does not depend on which of the two
  // symbols the program was built to call.
  return FailThisCall("open") ? -1 : __real_open64(path, flags, mode);
}
int __wrap_openat(int dir, const char* path, int flags, mode_t mode) {
  return FailThisCall("openat") ? -1 : __real_openat(dir, path, flags, mode);
}
int __wrap_openat64(int dir, const char* path, int flags, mode_t mode) {
  return FailThisCall("openat") ? -1 : __real_openat64(dir, path, flags, mode);
}
int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to,
                  int flags) {
  return FailThisCall("linkat")
             ? -1
             : __real_linkat(from_dir, from, to_dir, to, flags);
}
int __wrap_rename(const char* from, const char* to) {
  return FailThisCall("rename") ? -1 : __real_rename(from, to);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir,
                    const char* to) {
  // Called before the failure check, so it also runs for a renameat that is then made to fail.
  if (gBeforeRenameAt != nullptr) gBeforeRenameAt(from_dir, from, to);
  return FailThisCall("renameat") ? -1
                                  : __real_renameat(from_dir, from, to_dir, to);
}
FILE* __wrap_fdopen(int fd, const char* mode) {
  // On the arranged failure the descriptor is left open and still belongs to the caller.
  return FailThisCall("fdopen") ? nullptr : __real_fdopen(fd, mode);
}
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* to) {
  // The arranged failure writes nothing and leaves the stream's error flag alone: only the short
  // count and errno show it.
  return FailThisCall("fwrite") ? 0 : __real_fwrite(data, size, count, to);
}
int __wrap_fflush(FILE* stream) {
  return FailThisCall("fflush") ? EOF : __real_fflush(stream);
}
// The stream is let go of even when its close fails.
int __wrap_fclose(FILE* stream) {
  if (!FailThisCall("fclose")) return __real_fclose(stream);
  (void)__real_fclose(stream);
  // The real close may have changed errno since FailThisCall set it, so it is set again.
  errno = EIO;
  return EOF;
}
ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t at) {
  return FailThisCall("pread") ? -1 : __real_pread(fd, buf, count, at);
}
ssize_t __wrap_pread64(int fd, void* buf, size_t count, off64_t at) {
  return FailThisCall("pread") ? -1 : __real_pread64(fd, buf, count, at);
}
int __wrap_ftruncate(int fd, off_t length) {
  return FailThisCall("ftruncate") ? -1 : __real_ftruncate(fd, length);
}
int __wrap_ftruncate64(int fd, off64_t length) {
  return FailThisCall("ftruncate") ? -1 : __real_ftruncate64(fd, length);
}
int __wrap_fseeko(FILE* stream, off_t at, int whence) {
  return FailThisCall("fseeko") ? -1 : __real_fseeko(stream, at, whence);
}
int __wrap_fseeko64(FILE* stream, off64_t at, int whence) {
  return FailThisCall("fseeko") ? -1 : __real_fseeko64(stream, at, whence);
}

void* __wrap_malloc(size_t size) {
  // Stays in force until the variable changes, unlike the single failure of a file call. Zero
  // means off, so requests for 0 bytes always go to the library.
  if (size != 0 && size == gFailAllocationOfSize) return nullptr;
  return __real_malloc(size);
}
}
