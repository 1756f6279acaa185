// The hint on standard error when the port is closed to this user: who
// owns the node, its mode, and the group to join.
#pragma once

#include <sys/stat.h>

#include <cstddef>

constexpr size_t kAccessHintSize = 512;
constexpr size_t kIdNameSize = 64;

// The hint for Port, whose node is Node with the owner and group named, for
// a process that is (InGroup) or is not in that group; false when it does
// not fit.
bool ComposeAccessHint(const char* Port, const struct stat& Node,
                       const char* Owner, const char* Group, bool InGroup,
                       char (&Out)[kAccessHintSize]);

// The name of Id in a file of passwd or group lines (name:x:id:...), or
// the number when the file does not name it.
void NameOfId(const char* File, unsigned Id, char (&Out)[kIdNameSize]);

// Writes the hint for Port to standard error, after what standard output
// holds so far; nothing when Port cannot be looked at.
void HintPortAccess(const char* Port, const char* PasswdFile = "/etc/passwd",
                    const char* GroupFile = "/etc/group");
