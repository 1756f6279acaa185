// The log's folder and the files the program opens by a name someone gave
// it, in a folder that other users may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "diagtap.h"

// New files are not readable by others: diagnostic streams can hold
// subscriber identities and places (still narrowed by the umask).
constexpr mode_t kNewFileMode = 0640;

// The last component of Path (Path itself when it has no "/").
const char* NameInFolder(const char* Path);

// Whether Node, found in a folder by its name, is the program's own: a
// regular file of the program's user. Only such files are counted, handed
// over, removed or renamed as pieces.
bool OwnRegularFile(const struct stat& Node);

enum class NamedOpen { kOpened, kFailed, kRefused };
// Opens the file Name of the directory DirFd as a user named it, Shown in
// the messages. A link there is followed only when the program's user or
// root owns it (as /dev/stdout is); what the name leads to is used only
// when one of them owns it. With Create a missing file is made with
// O_EXCL and kNewFileMode. kOpened leaves the descriptor in *Fd; kRefused
// has been told on the console, nothing touched; kFailed leaves the error
// number in *Error, for the caller's message.
NamedOpen OpenNamedIn(int DirFd, const char* Name, const char* Shown, int Flags,
                      bool Create, int* Fd, int* Error);
// The same for Path, its directory opened for it. Without OwnerMatters
// (a file only read) only a link's owner counts.
NamedOpen OpenNamed(const char* Path, int Flags, bool Create, bool OwnerMatters,
                    int* Fd, int* Error);

// The log's folder, opened once as a directory descriptor: every file the
// program makes in it (the active file, its pieces, the hand-over state
// and their temporary names) is made, opened, renamed and removed relative
// to it, never through a link, and a name that must be new is made with
// O_EXCL.
class LogFolder {
 public:
  // Opens the directory of LogPath, unless it is the one open; false,
  // errno kept, when it cannot be.
  bool Open(const char* LogPath);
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
  bool Rename(const char* From, const char* To);
  // Gives the file From the second name To, which must be free.
  bool Link(const char* From, const char* To);
  // Removes Name when it is a regular file of the program's user.
  bool Remove(const char* Name);
  // Makes the folder's names survive a power cut.
  void Sync();

 private:
  int Fd_ = -1;
  // The directory as the log's name gave it.
  char Directory_[kPathSize] = "";
};

// The log's one folder.
LogFolder& TheLogFolder();
