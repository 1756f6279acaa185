// Seams the linker puts around library calls in the unit tests. Plain
// variables: the program is single-threaded, and so are the tests that
// use them.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <cstddef>

// Pauses asked of usleep since the last reset, and whether they really
// sleep (off by default: the tests count pauses instead of waiting).
extern int gPauseCount;
extern unsigned long long gPausedMicroseconds;
extern bool gPausesSleep;
// Called at each pause before it returns, when set (a test's modem acting
// on the pause, without a thread of its own).
extern void (*gOnPause)();
void ResetPauses();

// When not B0, tcsetattr applies this speed in place of the one asked, as
// a UART driver does with a speed its hardware cannot do.
extern speed_t gSpeedTheDriverTakes;

// While above 0, each read fails with gReadErrno (a port that reports an
// error), counting down.
extern int gFailingReads;
extern int gReadErrno;

// When set, allocating exactly this many bytes fails.
extern size_t gFailAllocationOfSize;

// When set, inotify_init1 fails with EMFILE, as where the instances are
// used up or inotify is missing.
extern bool gInotifyUnavailable;

// When set, each fsync and fdatasync appends a line to this file before it
// syncs: the synced file's path and size at that moment, tab-separated, or
// a directory's path with a "/" at its end. A test reads the order of the
// syncs, and the names the files had, from the whole program run in a
// child.
extern const char* gSyncRecord;

// When set, called at every tcgetattr before it asks the terminal: a test
// makes something happen between a look at the terminal and a change of it.
extern void (*gBeforeTcgetattr)();

// When set, statvfs and statvfs64 answer from this file: the free bytes as
// decimal text, which a test changes while the program runs in a child.
// Each answer is counted.
extern const char* gFreeSpaceFile;
extern int gFreeSpaceLooks;

// When set, ioctl answers TIOCGICOUNT with these line-error counters, as a
// driver that has counted since long before the port was opened.
extern const serial_icounter_struct* gLineCounts;

// When not negative, clock_gettime answers CLOCK_REALTIME with this many
// microseconds since the epoch: the wall clock the journal stamps by.
extern long long gRealtimeUs;
// The same for CLOCK_MONOTONIC, in milliseconds: the clock that paces the
// journal's marks.
extern long long gMonotonicMs;
// When above 0 (and gRealtimeUs is set), each fsync moves that wall clock
// on by this many microseconds: a rotation that takes its time.
extern long long gRealtimeUsPerSync;

// When above 0, the file calls a log's rotation makes (open, rename, write,
// flush, sync, read, truncate, seek, close) are counted from 1 while it is
// armed, and the one whose count is gFailFileCallAt fails with EIO; then
// the arming ends and gFailedFileCall names the call that failed.
extern int gFailFileCallAt;
// When set, called before each renameat with its folder and names: a test
// can put something under a name the program is about to rename.
extern void (*gBeforeRenameAt)(int dir, const char* from, const char* to);
extern int gFileCallsSeen;
extern const char* gFailedFileCall;
