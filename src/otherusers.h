// Who besides the program's user can change a folder or a file: its owner,
// its mode, the accounts in its group, and the entries of its access
// control list. A name in a folder that someone else can change may lead
// elsewhere by the time it is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether Owner is the program's user or root.
bool TrustedOwner(uid_t Owner);

// Whether an account other than the program's user and root belongs to the
// group Group, as a listed member or by having it as its own. A group the
// account files do not know (and that is neither the program's nor root's)
// counts as others', and so does any group when they cannot be read.
bool GroupHasOthers(gid_t Group);

// Whether a user other than the program's user or root can write the file
// or folder held as Fd (a descriptor of any kind, O_PATH included), whose
// status is Node: its owner, anyone its mode lets write, its group when the
// mode lets the group write and others are in it, or an access control
// list entry that grants another user or such a group write.
bool OthersCanWrite(int Fd, const struct stat& Node);

// Whether another user controls the names in the folder Fd, whose status
// is Folder: they can write it, and it is no sticky folder of the
// program's user or root (where nobody else can remove or rename what
// they did not make).
bool OthersControl(int Fd, const struct stat& Folder);
