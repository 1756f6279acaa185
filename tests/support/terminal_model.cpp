/*
 * Keeps a terminal's screen as logical lines that wrap at width_, so that tests can see what a
 * program's output would show. The cursor is a line and an offset into it, from which row and
 * column are worked out. Feed applies output bytes, SetWidth reflows or cuts the text, and Rows
 * and Current read the result. Bytes it does not model are noted in errors_.
 */
#include "terminal_model.h"

size_t TerminalModel::Row() const {
  // After a full row the cursor still stands on its last column. At width 80 and offset 80 the row
  // is 79 / 80 = 0, not 1.
  if (pending_wrap_) return (offset_ - 1) / width_;
  return offset_ / width_;
}

void TerminalModel::Feed(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& line = lines_[line_];
    if (c == '\r') {
      offset_ = Row() * width_;
      pending_wrap_ = false;
    } else if (c == '\n') {
      // Only ever after a carriage return here: the column is the first.
      const size_t column = pending_wrap_ ? width_ - 1 : offset_ % width_;
      // The row below may belong to the same wrapped line. At width 10, in a line of 25
      // characters, going down from row 0 stays in the line, at offset 10 plus the column.
      if ((Row() + 1) * width_ < line.size()) {
        offset_ = (Row() + 1) * width_ + column;
      } else {
        ++line_;
        if (line_ == lines_.size()) lines_.emplace_back();
        offset_ = column;
      }
      pending_wrap_ = false;
    } else if (c == '\033') {
      const std::string sequence = bytes.substr(i, 3);
      if (sequence != "\033[K" && sequence != "\033[J") {
        errors_ += "unknown escape at byte " + std::to_string(i) + "\n";
        continue;
      }
      const size_t from = pending_wrap_ ? offset_ - 1 : offset_;
      const size_t row_end = (Row() + 1) * width_;
      if (sequence == "\033[J") {
        if (line.size() > from) line.resize(from);
        lines_.resize(line_ + 1);
      } else if (line.size() <= row_end) {
        if (line.size() > from) line.resize(from);
      } else {
        // A row in the middle of a line is blanked, since cutting it out would pull the later rows
        // up.
        for (size_t at = from; at < row_end; ++at) line[at] = ' ';
      }
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      errors_ += "control character " + std::to_string(c) + "\n";
    } else {
      pending_wrap_ = false;
      if (line.size() <= offset_) line.resize(offset_ + 1, ' ');
      line[offset_++] = c;
      // The wrap waits for the next character. At width 4, "abcd" leaves the cursor on row 0,
      // where a carriage return goes back to 'a'; an 'e' instead starts row 1.
      if (offset_ % width_ == 0) pending_wrap_ = true;
    }
  }
}

void TerminalModel::SetWidth(size_t width, Resize how) {
  if (how == Resize::kTruncate) {
    // Every row becomes a line of its own, cut at the new width.
    std::vector<std::string> rows;
    size_t cursor_line = 0;
    for (size_t n = 0; n < lines_.size(); ++n) {
      const std::string& line = lines_[n];
      // Row must be taken while width_ is still the old width, and before this line's own rows are
      // added.
      if (n == line_) cursor_line = rows.size() + Row();
      size_t at = 0;
      // Runs at least once, so an empty line still takes up a row. From width 10 to 6, a line of
      // 13 characters becomes rows of 6 and 3.
      do {
        std::string row = line.substr(at, width_);
        if (row.size() > width) row.resize(width);
        rows.push_back(row);
        at += width_;
      } while (at < line.size());
    }
    const size_t column = pending_wrap_ ? width_ - 1 : offset_ % width_;
    lines_ = rows;
    while (lines_.size() <= cursor_line) lines_.emplace_back();
    line_ = cursor_line;
    offset_ = column < width ? column : width - 1;
  }
  // Reflowed, the cursor stays at its place in its line.
  width_ = width;
  pending_wrap_ = false;
}

std::vector<std::string> TerminalModel::Rows() const {
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    size_t at = 0;
    do {
      std::string row = line.substr(at, width_);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out.push_back(row);
      at += width_;
    } while (at < line.size());
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string TerminalModel::Current() const {
  return lines_[line_].substr(Row() * width_, width_);
}

// The bar shows where a row ends, so that empty rows can be seen in a failure message.
std::string JoinRows(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "|\n";
  return out;
}
