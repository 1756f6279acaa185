// The console: standard output on a queue of the program's own.
#pragma once

// Puts standard output on a queue of the program's own that never blocks
// and survives a reader that went away.
void ConsoleOpen();
// A non-blocking file description of the program's own for standard
// descriptor StdFd where it can stall (a pipe, a terminal), so that the
// shell's description is not changed; NotStalling for anything else (a
// file, /dev/null); -1 when none can be had.
int OwnStandardDescription(int StdFd, int NotStalling);
// Writes what the console takes now; true when nothing is left waiting.
bool ConsoleFlushQueue();
bool ConsolePending();
// Flushes standard output and waits a short bounded time for the console.
void ConsoleFinish();
// What shares the console's terminal: it makes room for the console's text
// and comes back after it.
class ConsoleNeighbour {
 public:
  // True once the room is made; until then the text waits.
  virtual bool Hide() = 0;
  virtual void Show() = 0;

 protected:
  ~ConsoleNeighbour() = default;
};
// Around each write of queued text, Neighbour (null for none) makes room.
void ConsoleShares(ConsoleNeighbour* Neighbour);
