// The log's folder, opened once as a directory descriptor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "diagtap.h"
#include "namedopen.h"
#include "pathwalk.h"

// The log's folder, opened once as a directory descriptor: every file the
// program makes in it (the active file, its pieces, the hand-over state
// and their temporary names) is made, opened, renamed and removed relative
// to it, never through a link, and a name that must be new is made with
// O_EXCL.
class LogFolder {
 public:
  // Opens the directory of LogPath, walked as WalkPath does, unless it is
  // the one open; kFailed with errno kept, kRefused told once.
  NamedOpen Open(const char* LogPath);
  // The directory's descriptor, opened from the configured log's name on
  // first use; -1 when it cannot be.
  int Fd();
  // Makes Name, which must be free, for writing: -1 with errno (EEXIST for
  // anything there, a link or a FIFO included).
  int CreateNew(const char* Name);
  // Opens Name with Flags when it is a regular file of the program's user,
  // no link followed: -1 with errno (ENOENT, or EPERM for what is not
  // its own).
  int OpenOwn(const char* Name, int Flags);
  // Whether Name is a regular file of the program's user; false, errno
  // ENOENT, when nothing is there.
  bool HoldsOwn(const char* Name);
  // Makes a new file for writing under a name of the folder that starts
  // with Base and that nobody could guess or take beforehand (random, made
  // with O_EXCL, another tried when it is taken), its name left in Name:
  // -1 with errno when it cannot be made.
  int CreateUnguessable(const char* Base, char (&Name)[kPathSize]);
  // Whether Name is what CreateUnguessable names after Base.
  static bool IsUnguessableName(const char* Base, const char* Name);
  bool Rename(const char* From, const char* To);
  // Gives the file held open as Held the second name To, which must be
  // free: the file itself, whatever its name From leads to by now (From
  // is used only where the kernel links no descriptor, and then only while
  // it still leads to Held; null when there is none). False with errno;
  // EAGAIN when From led elsewhere.
  bool LinkHeld(int Held, const char* From, const char* To);
  // Whether Name, no link followed, is the file held as Held.
  bool Leads(const char* Name, int Held);
  // Removes Name when it is a regular file of the program's user.
  bool Remove(const char* Name);
  // Calls Visit(Name) for each name in the folder until it returns true,
  // through a description of its own (the listing's place is not shared).
  // False when the folder cannot be listed.
  template <typename Visitor>
  bool ForEachName(Visitor Visit);
  // Makes the folder's names survive a power cut.
  void Sync();
  // The first folder on the way to this one, this one included, whose
  // names another user controls; empty when none does.
  const char* Controlled() const { return Controlled_; }

 private:
  int Fd_ = -1;
  // The directory was refused: not walked again.
  bool Refused_ = false;
  // The directory as the log's name gave it.
  char Directory_[kPathSize] = "";
  char Controlled_[kPathSize] = "";
};

// The log's one folder.
LogFolder& TheLogFolder();

template <typename Visitor>
bool LogFolder::ForEachName(Visitor Visit) {
  const int ListFd = openat(Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ListFd < 0) return false;
  DIR* Listing = fdopendir(ListFd);
  if (Listing == nullptr) {
    (void)close(ListFd);
    return false;
  }
  while (const dirent* Entry = readdir(Listing)) {
    if (Visit(static_cast<const char*>(Entry->d_name))) break;
  }
  (void)closedir(Listing);
  return true;
}
