// JSON strings from arbitrary bytes: the journal's paths and names are
// whatever the file system holds, and every line must still parse.
#include "json.h"

#include <cstdio>

#include "diagtap.h"
#include "shown.h"

namespace {

// Length of the well-formed UTF-8 sequence at Text (Left bytes there), or 0
// when the first byte does not start one: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
size_t Utf8Length(const unsigned char* Text, size_t Left) {
  const unsigned char Lead = Text[0];
  size_t Length = 0;
  unsigned char Low = 0x80;
  unsigned char High = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;
    if (Lead == 0xED) High = 0x9F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;
  } else {
    return 0;
  }
  if (Left < Length) return 0;
  // Only the second byte has a narrowed range.
  if (Text[1] < Low || Text[1] > High) return 0;
  for (size_t At = 2; At < Length; ++At) {
    if (Text[At] < 0x80 || Text[At] > 0xBF) return 0;
  }
  return Length;
}

}  // namespace

size_t JsonString(char* Out, size_t Room, const char* Text, size_t Len) {
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Text);
  size_t Used = 0;
  // Appends N bytes, keeping room for the terminator.
  auto Put = [&](const char* Part, size_t N) {
    if (Used + N >= Room) return false;
    memcpy(Out + Used, Part, N);
    Used += N;
    return true;
  };
  if (!Put("\"", 1)) return 0;
  size_t At = 0;
  while (At < Len) {
    const unsigned char Byte = Bytes[At];
    bool Fits = true;
    if (Byte == '"' || Byte == '\\') {
      const char Escaped[2] = {'\\', static_cast<char>(Byte)};
      Fits = Put(Escaped, 2);
      ++At;
    } else if (Byte >= 0x20 && Byte < 0x7F) {
      Fits = Put(Text + At, 1);
      ++At;
    } else {
      const size_t Sequence =
          Byte < 0x80 ? 0 : Utf8Length(Bytes + At, Len - At);
      // Room for any value the format could be given, not only those it is.
      char Escaped[16];
      const unsigned Code = Sequence > 0 ? CodePoint(Bytes + At, Sequence) : 0;
      if (Sequence > 0 && (Code <= 0x9F || Unseen(Code))) {
        // A C1 control (U+009B starts a terminal's command as ESC [
        // does), or a character that hides or reorders a name: escaped,
        // so that a cat of the journal neither obeys it nor misleads.
        (void)snprintf(Escaped, sizeof(Escaped), "\\u%04x", Code);
        Fits = Put(Escaped, 6);
        At += Sequence;
      } else if (Sequence > 0) {
        Fits = Put(Text + At, Sequence);
        At += Sequence;
      } else if (Byte >= 0x80) {
        // A byte that is not UTF-8, as a lone low surrogate U+DC80 to
        // U+DCFF (as Python's surrogateescape reads it): no character
        // takes that form, so the byte 0xFF and the letter U+00FF differ.
        (void)snprintf(Escaped, sizeof(Escaped), "\\udc%02x",
                       static_cast<unsigned>(Byte));
        Fits = Put(Escaped, 6);
        ++At;
      } else {
        // A control character or DEL.
        (void)snprintf(Escaped, sizeof(Escaped), "\\u%04x",
                       static_cast<unsigned>(Byte));
        Fits = Put(Escaped, 6);
        ++At;
      }
    }
    if (!Fits) return 0;
  }
  if (!Put("\"", 1)) return 0;
  Out[Used] = '\0';
  return Used;
}
