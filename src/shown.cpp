// The one escaped form in which the console shows a name from outside: a
// process name, a file or device name may hold a terminal's escape
// sequences, and printed as they are they would clear the screen, set the
// window's title or worse.
#include "shown.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Characters that show nothing or turn the text around them: with them one
// name can look like another ("report\u202Etxt.bin" shows as a name ending
// in ".txt"). Ranges of code points, each inclusive.
constexpr unsigned kUnseen[][2] = {
    {0x061C, 0x061C},  // Arabic letter mark
    {0x180E, 0x180E},  // Mongolian vowel separator
    {0x200B, 0x200F},  // zero-width space, joiners, marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202A, 0x202E},  // embeddings and overrides
    {0x2060, 0x2064},  // word joiner, invisible operators
    {0x2066, 0x2069},  // isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space
};

// The length of the UTF-8 sequence of a printable character that starts
// at Text, or 0 when the bytes there are not one (a stray byte, an overlong
// form, a surrogate, past U+10FFFF, a C1 control, or a character that
// shows nothing or reorders the text).
size_t PrintableSequence(const unsigned char* Text) {
  const unsigned Lead = Text[0];
  size_t Length = 0;
  if (Lead >= 0xc2 && Lead <= 0xdf) {
    Length = 2;
  } else if (Lead >= 0xe0 && Lead <= 0xef) {
    Length = 3;
  } else if (Lead >= 0xf0 && Lead <= 0xf4) {
    Length = 4;
  } else {
    return 0;
  }
  for (size_t At = 1; At < Length; ++At) {
    // The terminator is not a continuation byte either.
    if ((Text[At] & 0xc0U) != 0x80) return 0;
  }
  const unsigned Code = CodePoint(Text, Length);
  const unsigned Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < Least[Length] || Code > 0x10ffff ||
      (Code >= 0xd800 && Code <= 0xdfff) || Code <= 0x9f || Unseen(Code)) {
    return 0;
  }
  return Length;
}

}  // namespace

unsigned CodePoint(const unsigned char* Text, size_t Length) {
  const unsigned LeadBits[] = {0, 0, 0x1fU, 0x0fU, 0x07U};
  unsigned Code = Text[0] & LeadBits[Length];
  for (size_t At = 1; At < Length; ++At) {
    Code = (Code << 6) | (Text[At] & 0x3fU);
  }
  return Code;
}

bool Unseen(unsigned Code) {
  return std::any_of(std::begin(kUnseen), std::end(kUnseen),
                     [Code](const auto& Range) {
                       return Code >= Range[0] && Code <= Range[1];
                     });
}

ShownText Shown(const char* Raw) {
  ShownText Out;
  if (Raw == nullptr) Raw = "(null)";
  const auto* Text = reinterpret_cast<const unsigned char*>(Raw);
  const char* const Hex = "0123456789abcdef";
  // Room for the longest form of one byte and "..." with the terminator.
  constexpr size_t kLast = kShownTextSize - 4 - 4;
  size_t Used = 0;
  while (*Text != '\0') {
    if (Used > kLast) {
      memcpy(Out.Text + Used, "...", 3);
      Used += 3;
      break;
    }
    const unsigned Byte = *Text;
    if (Byte >= 0x20 && Byte < 0x7f && Byte != '\\') {
      Out.Text[Used++] = static_cast<char>(Byte);
      ++Text;
    } else if (Byte == '\\') {
      Out.Text[Used++] = '\\';
      Out.Text[Used++] = '\\';
      ++Text;
    } else if (const size_t Length = Byte >= 0x80 ? PrintableSequence(Text) : 0;
               Length > 0) {
      memcpy(Out.Text + Used, Text, Length);
      Used += Length;
      Text += Length;
    } else {
      Out.Text[Used++] = '\\';
      Out.Text[Used++] = 'x';
      Out.Text[Used++] = Hex[Byte >> 4];
      Out.Text[Used++] = Hex[Byte & 0xfU];
      ++Text;
    }
  }
  Out.Text[Used] = '\0';
  return Out;
}
