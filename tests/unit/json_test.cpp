// The journal's JSON strings: exact escapes for every kind of byte, and a
// record that does not fit is refused whole.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

#include "diagtap.h"
#include "json_value.h"

namespace {

std::string Quote(const std::string& text, size_t room = 4096) {
  std::string out(room, '\0');
  const size_t n = JsonString(out.data(), room, text.data(), text.size());
  return n == 0 ? "<refused>" : out.substr(0, n);
}

TEST(JsonString, EscapesWhatJsonNeedsAndMarksBytesThatAreNotUtf8) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } rows[] = {
      {"empty", "", "\"\""},
      {"plain path", "/dev/ttyACM1", "\"/dev/ttyACM1\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters", std::string("\x01\n\t\x1f", 4),
       "\"\\u0001\\u000a\\u0009\\u001f\""},
      {"a zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"DEL", "\x7f", "\"\\u007f\""},
      {"two-byte character", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte character", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte character", "\xf0\x9f\x93\xa1", "\"\xf0\x9f\x93\xa1\""},
      {"Latin-1 byte", "caf\xe9", "\"caf\\udce9\""},
      {"lone continuation", "\x80", "\"\\udc80\""},
      {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
      {"surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80",
       "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"F5 lead", "\xf5", "\"\\udcf5\""},
      {"truncated at the end", "a\xe2\x82", "\"a\\udce2\\udc82\""},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
      // The byte 0xFF and the letter U+00FF are told apart.
      {"the letter U+00FF", "\xc3\xbf", "\"\xc3\xbf\""},
      {"a C1 control (CSI) in UTF-8",
       "\xc2\x9b"
       "2J",
       "\"\\u009b2J\""},
      {"the first and last C1 controls", "\xc2\x80\xc2\x9f",
       "\"\\u0080\\u009f\""},
      {"the first character after them", "\xc2\xa0", "\"\xc2\xa0\""},
      // A cat of the journal shows names as they are, never turned round
      // or hidden.
      {"a right-to-left override", "report\xe2\x80\xaetxt.bin",
       "\"report\\u202etxt.bin\""},
      {"an isolate", "\xe2\x81\xa7", "\"\\u2067\""},
      {"a zero-width space",
       "a\xe2\x80\x8b"
       "b",
       "\"a\\u200bb\""},
      {"a zero-width no-break space", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"the line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"the Arabic letter mark", "\xd8\x9c", "\"\\u061c\""},
      {"the characters beside them stay", "\xe2\x80\x8a\xe2\x80\xaf",
       "\"\xe2\x80\x8a\xe2\x80\xaf\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string quoted = Quote(row.in);
    EXPECT_EQ(quoted, row.out);
    JsonValue parsed;
    std::string error;
    ASSERT_TRUE(ParseJson(quoted, &parsed, &error)) << error;
    EXPECT_EQ(parsed.Str(), row.in);
  }
}

TEST(JsonString, RefusesWhatDoesNotFitWithItsTerminator) {
  // "ab" quoted is 4 bytes, and the terminator makes 5.
  EXPECT_EQ(Quote("ab", 5), "\"ab\"");
  EXPECT_EQ(Quote("ab", 4), "<refused>");
  // An escape is never cut in half.
  EXPECT_EQ(Quote("\x01", 9), "\"\\u0001\"");
  EXPECT_EQ(Quote("\x01", 8), "<refused>");
}

}  // namespace
