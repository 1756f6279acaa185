// What a killed capture's hand-over left running: its process group, found
// again at the next start and ended before the piece is handed over again.
#pragma once

#include <sys/types.h>

// When the process Pid started, in the kernel's clock ticks since boot
// (what tells it from a later process that got its number); 0 when it
// cannot be read.
unsigned long long ProcessStartTime(pid_t Pid);

// Ends, with SIGKILL, whatever is left of the process group Group whose
// leader started at Start: nothing when the leader's number now belongs
// to a process that started at another time (the group is long gone), the
// whole group otherwise, its leader gone or not (a group's number is not
// given again while any of it lives). Waits a short while for the group
// to go; true when nothing of it is left.
bool EndLeftOverGroup(pid_t Group, unsigned long long Start);
