// The port's identity: which device its path led to, through which links,
// and whose terminal it is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "runevents.h"

constexpr size_t kDeviceTextSize = PATH_MAX + 32;
// A process's name as the kernel keeps it, with its terminator.
constexpr size_t kProcessNameSize = 16;

bool IsPseudoTerminal(dev_t Device);
// The identity of the port open as Fd through Path.
void TakePortIdentity(const char* Path, int Fd, PortIdentity& Out);
// The links from Path towards the device, in order; how many.
int LinkStamps(const char* Path, LinkStamp (&Links)[kMaxLinkHops]);
// True when a link on the way from Path is not the one that was there
// when the port was opened.
bool LinksMadeAnew(const PortIdentity& Was, const char* Path);
enum class ReturnVerdict { kMayOpen, kNotThere, kRefused };
// Whether what Path leads to now may be opened as the port that was lost.
// A real device may: a replugged modem comes back at the same path. A
// pseudo-terminal only when it is the same one, or when a link on the way
// was made anew (its bridge restarted); never because its number, or an
// old link, now leads to another terminal.
ReturnVerdict JudgeReturn(const PortIdentity& Was, const char* Path);
// "<stable name or device> (major:minor)".
void DescribeDevice(const PortIdentity& Identity, char (&Out)[kDeviceTextSize]);
// Puts in Node (Fd's fstat) the number of the terminal that Fd reached: an
// alias (/dev/tty, /dev/console, /dev/tty0) leads to another terminal's.
// Node stays as it was where the driver does not tell.
void ResolveTerminal(int Fd, struct stat& Node);
// The session whose controlling terminal is the terminal Node (a
// login, a shell, a getty), with its leader's name; 0 when there is none.
// With Port, the terminal open, a process that holds a terminal of that
// number only as /dev/tty is asked of the kernel (see HoldsTerminal);
// without it (-1) its own /dev/pts is looked at.
pid_t SessionOfTerminal(const struct stat& Node, char (&Name)[kProcessNameSize],
                        const char* ProcDir = "/proc", int Port = -1);
