// The files the program opens by a name someone gave it, in a folder that
// other users may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "diagtap.h"
#include "pathwalk.h"

// New files are not readable by others: diagnostic streams can hold
// subscriber identities and places (still narrowed by the umask).
constexpr mode_t kNewFileMode = 0640;

// The last component of Path (Path itself when it has no "/").
const char* NameInFolder(const char* Path);

// Whether Node, found in a folder by its name, is the program's own: a
// regular file of the program's user with no other name (a second name
// may be another user's hard link to a file they cannot read). Only such
// files are counted, handed over, removed or renamed as pieces.
bool OwnRegularFile(const struct stat& Node);

// Opens the file Name of the directory DirFd as a user named it, Shown in
// the messages, walked as WalkPath does. What it leads to is used only
// when the program's user or root owns it; a FIFO or a device reached
// through a link is not written, and nothing is made through a link. With
// Create a missing file is made with O_EXCL and kNewFileMode. A regular
// file with a second name is opened only when Name itself is that file
// (the caller sorts it out). kOpened leaves the descriptor in *Fd;
// kRefused has been told on the console, nothing touched; kFailed leaves
// the error number in *Error, for the caller's message.
NamedOpen OpenNamedIn(int DirFd, const char* Name, const char* Shown, int Flags,
                      bool Create, int* Fd, int* Error);
// The same for Path, and a regular file with a second name is refused.
NamedOpen OpenNamed(const char* Path, int Flags, bool Create, int* Fd,
                    int* Error);

// Whether A and B are one file: its device and inode.
bool SameNode(const struct stat& A, const struct stat& B);
