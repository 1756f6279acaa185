// Names from outside as the console shows them: nothing a terminal would
// take as a command, every other character as it is, no two names alike.
#include "shown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Escapes go byte by byte as \x and two lowercase hex digits, so the three bytes of U+202E come
// out as \xe2\x80\xae, twelve characters.
TEST(Shown, EscapesWhatATerminalWouldObey) {
  const struct {
    const char* what;
    // Some literals in the rows are split in two because a hex escape takes every hex digit after
    // it: "\x9b2J" in one piece would read 9b2 as a single value.
    std::string raw;
    std::string shown;
  } rows[] = {
      {"a plain path", "/dev/ttyACM1", "/dev/ttyACM1"},
      {"empty", "", ""},
      {"clear screen and set the window title", "\x1b[2J\x1b]0;PWND\x07",
       "\\x1b[2J\\x1b]0;PWND\\x07"},
      {"newline, carriage return, tab, delete", "a\nb\rc\td\x7f",
       "a\\x0ab\\x0dc\\x09d\\x7f"},
      {"a backslash, so no name shows as another", "a\\x1b", "a\\\\x1b"},
      {"UTF-8 letters stay", "modem-\xc3\xa9\xe6\x97\xa5\xf0\x9f\x93\xa1",
       "modem-\xc3\xa9\xe6\x97\xa5\xf0\x9f\x93\xa1"},
      {"a C1 control in UTF-8 (CSI)",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"a lone C1 byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"bytes that are not UTF-8", "\xff\xfe", "\\xff\\xfe"},
      {"a sequence cut short", "a\xe6\x97", "a\\xe6\\x97"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a right-to-left override, ending the name in .txt",
       "report\xe2\x80\xaetxt.bin", "report\\xe2\\x80\\xaetxt.bin"},
      {"the isolates' first and last", "\xe2\x81\xa6\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"the Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
      {"zero-width space and joiner",
       "a\xe2\x80\x8b"
       "b\xe2\x80\x8d",
       "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8d"},
      {"a zero-width no-break space", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
      {"the line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
       "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"the characters beside them stay",
       "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5\xef\xbb\xbe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The text is copied into a string within the expression, as the temporary Shown is gone once
    // the statement ends.
    EXPECT_EQ(std::string(Shown(row.raw.c_str()).Text), row.shown);
  }
  // Null stands apart from the rows because a std::string cannot be built from it.
  EXPECT_STREQ(Shown(nullptr).Text, "(null)");
}

TEST(Shown, ATextTooLongShowsItsStartAndDots) {
  // Escaped whole, each byte takes four: the longest path fits.
  const std::string longest(PATH_MAX - 1, '\x1b');
  const std::string shown = Shown(longest.c_str()).Text;
  // With a PATH_MAX of 4096, 4095 escape bytes give 16380 characters; a text cut anywhere would be
  // shorter.
  EXPECT_EQ(shown.size(), 4 * longest.size());
  EXPECT_EQ(shown.substr(0, 8), "\\x1b\\x1b");

  const std::string huge(kShownTextSize * 2, 'a');
  const std::string cut = Shown(huge.c_str()).Text;
  ASSERT_LT(cut.size(), kShownTextSize);
  // Together with the check above, the length lies from kShownTextSize - 15 to kShownTextSize - 1,
  // so the cut wastes little room.
  EXPECT_GT(cut.size(), kShownTextSize - 16);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // The first character other than 'a' is the first dot, so nothing but the input's own start
  // precedes the dots.
  EXPECT_EQ(cut.find_first_not_of('a'), cut.size() - 3);
}

}  // namespace
