// Waiting for a port that is missing at start or lost during the capture.
#pragma once

#include "diagtap.h"

// Room for a link's target joined to the link's directory.
constexpr size_t kWatchPathSize = 2 * kPathSize;
constexpr int kMaxWatchDirs = 9;
// Where the symbolic link Link leads, joined to the link's directory when
// relative; false when Link is no link or its target does not fit.
bool FollowLink(const char* Link, char (&Next)[kWatchPathSize]);
// The directories where the port's appearance shows: the nearest existing
// directory above the port's name and, for each symbolic link on the way
// to the device, above its target. Returns how many were listed in Dirs.
int PortWatchDirectories(const char* Port, char (*Dirs)[kWatchPathSize],
                         int MaxDirs);
// True at once when gDiagModemPort exists; otherwise says so and waits
// until it appears and may be opened, at most a few seconds past its
// appearance (true), or a stop request comes (false).
bool AwaitDiagPortAppearance(bool (*StopRequested)());
// Watches the way to gDiagModemPort (inotify where there is one), for a
// port missing at start and for one lost during the capture.
void WatchDiagPortWay();
// Returns when something changed on the way to the port, after TimeoutMs
// or when a signal arrives.
void AwaitDiagPortChange(int TimeoutMs);
// Once the port is open: lets go of what watched for it.
void EndDiagPortWait();
