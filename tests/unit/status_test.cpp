// The status line on a terminal: the console's lines and the status line
// written to one pty, as the capture writes them, the test reading the
// master into a model of the screen. With the line or without it, the
// screen must read the same.
#include "status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "diagtap.h"
#include "harness.h"
#include "in_child.h"
#include "terminal_model.h"

namespace {

using Resize = TerminalModel::Resize;

// Standard output and standard error on one pty of the test's own; run in
// a child, as the console takes over standard output for good.
class OnTerminal {
 public:
  OnTerminal(size_t width, bool with_line)
      : screen_(width), with_line_(with_line) {
    SetWindow(width);
    EXPECT_GE(dup2(tty_.slave(), 1), 0);
    ConsoleOpen();
    // As the run opens it: a description of its own that never blocks.
    const int error_fd = open(tty_.slave_path().c_str(),
                              O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(error_fd, 0);
    line_.Open(with_line ? error_fd : -1);
    ConsoleShares(&line_);
  }
  // A message of the capture, as it prints them.
  void Print(const char* text) {
    (void)printf("%s", text);
    (void)fflush(stdout);
  }
  // A redraw, as a second passing would cause.
  void Redraw() {
    EXPECT_EQ(raise(SIGWINCH), 0);
    line_.Progress();
  }
  // Reads everything written so far onto the screen.
  void Read() {
    char buf[4096];
    while (PtyPair::Queued(tty_.master()) > 0) {
      const ssize_t n = read(tty_.master(), buf, sizeof(buf));
      if (n <= 0) break;
      screen_.Feed(std::string(buf, static_cast<size_t>(n)));
    }
  }
  // The window changes once what was written is on the screen; the program
  // hears of it only at its next redraw.
  void Resize(size_t width, TerminalModel::Resize how) {
    Read();
    SetWindow(width);
    screen_.SetWidth(width, how);
  }
  // Ctrl-S and Ctrl-Q: a terminal that takes nothing for a while.
  void StopOutput() { EXPECT_EQ(tcflow(tty_.slave(), TCOOFF), 0); }
  void StartOutput() { EXPECT_EQ(tcflow(tty_.slave(), TCOON), 0); }
  std::vector<std::string> End() {
    // As the run ends: the line goes, then whatever the console holds.
    ConsoleShares(nullptr);
    line_.Close();
    ConsoleFinish();
    Read();
    EXPECT_EQ(screen_.errors(), "");
    return screen_.Rows();
  }
  // The line's row once it is drawn, as the cursor's row.
  void ExpectTheLineDrawn() {
    Read();
    if (with_line_) {
      EXPECT_EQ(screen_.Current().rfind("0:00:00  0 B", 0), 0u)
          << screen_.Current();
    }
  }

 private:
  void SetWindow(size_t width) const {
    winsize window = {};
    window.ws_row = 24;
    window.ws_col = static_cast<unsigned short>(width);
    EXPECT_EQ(ioctl(tty_.master(), TIOCSWINSZ, &window), 0);
  }
  PtyPair tty_;
  TerminalModel screen_;
  bool with_line_;
  StatusLine line_;
};

// The screen after Script, with the line and without it.
void ExpectTheSameScreen(size_t width,
                         const std::function<void(OnTerminal&)>& script) {
  std::vector<std::string> screens[2];
  for (const bool with_line : {false, true}) {
    OnTerminal terminal(width, with_line);
    script(terminal);
    screens[with_line ? 1 : 0] = terminal.End();
  }
  EXPECT_EQ(JoinRows(screens[1]), JoinRows(screens[0]));
}

TEST_IN_CHILD(StatusLineOnScreen, ANarrowerWindowLeavesNothingOfIt) {
  // The line is some 55 characters: each narrower window wraps or cuts it.
  for (const Resize how : {Resize::kReflow, Resize::kTruncate}) {
    for (const size_t narrow : {40u, 20u, 7u, 1u}) {
      SCOPED_TRACE(std::to_string(narrow) +
                   (how == Resize::kReflow ? " reflowed" : " cut"));
      ExpectTheSameScreen(100, [&](OnTerminal& terminal) {
        terminal.Print("Log recording...\n");
        terminal.Redraw();
        terminal.ExpectTheLineDrawn();
        // A message before the line heard of the change, one after.
        terminal.Resize(narrow, how);
        terminal.Print("Diag port lost\n");
        terminal.Redraw();
        terminal.Resize(narrow + 3, how);
        terminal.Redraw();
        terminal.Print("Diag port back\n");
        terminal.Redraw();
        terminal.Resize(narrow, how);
      });
    }
  }
}

TEST_IN_CHILD(StatusLineOnScreen, AStoppedTerminalGluesNoMessageToIt) {
  ExpectTheSameScreen(80, [](OnTerminal& terminal) {
    terminal.Print("Log recording...\n");
    terminal.Redraw();
    terminal.ExpectTheLineDrawn();
    terminal.StopOutput();
    terminal.Print("dm_log.bin -> dm_log_00.bin\n");
    terminal.Redraw();
    terminal.StartOutput();
    // The capture's next tick sends what waited.
    (void)ConsoleFlushQueue();
    terminal.Redraw();
    terminal.Print("dm_log.bin -> dm_log_01.bin\n");
    terminal.Redraw();
    // A message waiting when the run ends.
    terminal.StopOutput();
    terminal.Print("Total\n");
    terminal.StartOutput();
  });
}

}  // namespace
