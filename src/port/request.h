// The request file sent to the modem before the capture.
#pragma once

// Opens the request file Path, when one is given (not empty), before the
// port is touched; false, with its message, when it cannot be read. Path
// must live until the sending ends.
bool OpenRequestFile(const char* Path);
// Sends the request file through the port exchange in pieces, the modem's
// answers recorded in the log, and closes it; a stop request ends the
// sending early. False when the log lost data.
bool SendRequestFile(int DiagPort, bool (*StopRequested)());
