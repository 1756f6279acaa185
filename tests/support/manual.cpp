/*
 * Reads files of the source tree as text and decodes roff escapes into plain characters. The
 * functions keep no state between calls, and the page's lines come back undecoded, for the caller
 * to pass to DecodeRoff.
 */
#include "manual.h"

#include <fstream>
#include <sstream>

#include "harness.h"

std::string ReadSourceFile(const std::string& relative) {
  // A file that cannot be opened gives an empty string, and so no lines in ManualPageLines.
  std::ifstream in(SourceFile(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ManualPageLines() {
  std::istringstream in(ReadSourceFile("doc/diagtap.1"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool DecodeRoff(const std::string& roff, std::string* text,
                std::string* error) {
  struct Escape {
    const char* roff;
    const char* text;
  };
  // Every escape the page uses; \& is a zero-width mark, "\ " a space that
  // does not break.
  static const Escape kEscapes[] = {
      {"\\-", "-"},    {"\\e", "\\"}, {"\\(aq", "'"},
      {"\\(dq", "\""}, {"\\&", ""},   {"\\ ", " "},
  };
  text->clear();
  size_t at = 0;
  while (at < roff.size()) {
    if (roff[at] != '\\') {
      *text += roff[at++];
      continue;
    }
    bool known = false;
    for (const Escape& escape : kEscapes) {
      const std::string spelled = escape.roff;
      // No spelling in the table is the start of another, so the order of entries does not matter.
      // "a\-b\&." becomes "a-b.".
      if (roff.compare(at, spelled.size(), spelled) == 0) {
        *text += escape.text;
        at += spelled.size();
        known = true;
        break;
      }
    }
    if (!known) {
      *error = "unknown escape " + roff.substr(at, 4) + " in: " + roff;
      return false;
    }
  }
  return true;
}
