// A terminal's screen, from the bytes written to it: what a person would
// see, to compare runs with and without the status line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Printable text, carriage return, line feed, and the erases the program
// may send (to the end of the line, ESC [ K; to the end of the screen,
// ESC [ J), with autowrap at the width: a character in the last column
// leaves the cursor there until the next one, which goes to the next row.
// Anything else is noted as an error. The screen keeps every row (no
// scrolling away).
class TerminalModel {
 public:
  // How a window change treats rows already written.
  enum class Resize {
    kReflow,    // rows wrapped from one line are wrapped again (VTE, kitty)
    kTruncate,  // each row is cut at the new width (xterm, the console)
  };
  explicit TerminalModel(size_t width) : width_(width) {
    lines_.emplace_back();
  }
  void Feed(const std::string& bytes);
  void SetWidth(size_t width, Resize how);
  // The rows at the current width, without trailing blanks and without
  // empty rows at the end.
  std::vector<std::string> Rows() const;
  // The row the cursor is on.
  std::string Current() const;
  const std::string& errors() const { return errors_; }

 private:
  // A line runs from a line feed to the next; it takes as many rows as the
  // width needs. The cursor is a place in a line.
  size_t Row() const;  // the cursor's row within its line
  size_t width_;
  std::vector<std::string> lines_;
  size_t line_ = 0;
  size_t offset_ = 0;
  bool pending_wrap_ = false;
  std::string errors_;
};

// The rows in one string, each ended by "|\n", for readable comparisons.
std::string JoinRows(const std::vector<std::string>& rows);
