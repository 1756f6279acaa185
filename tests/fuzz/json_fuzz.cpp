// Feeds arbitrary bytes to the journal's JSON string writer: the result must
// always be one valid JSON string, with no C1 control left raw, and decoding
// it by the journal's rule (\udc80 to \udcff are single bytes that are not
// UTF-8; \u0080 to \u009f the C1 controls; the characters that hide or
// reorder text as themselves) must give back the input
// exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagtap.h"
#include "json.h"
#include "shown.h"

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at Text, decoded on its own
// terms (the code point's range), or 0.
size_t ValidUtf8(const unsigned char* Text, size_t Left) {
  size_t N = 0;
  uint32_t Cp = 0;
  if (Text[0] >= 0xC0 && Text[0] < 0xE0) {
    N = 2;
    Cp = Text[0] & 0x1Fu;
  } else if (Text[0] >= 0xE0 && Text[0] < 0xF0) {
    N = 3;
    Cp = Text[0] & 0x0Fu;
  } else if (Text[0] >= 0xF0 && Text[0] < 0xF8) {
    N = 4;
    Cp = Text[0] & 0x07u;
  } else {
    return 0;
  }
  if (Left < N) return 0;
  for (size_t I = 1; I < N; ++I) {
    if ((Text[I] & 0xC0) != 0x80) return 0;
    Cp = (Cp << 6) | (Text[I] & 0x3Fu);
  }
  const uint32_t Min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Cp < Min[N] || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) return 0;
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // At worst six bytes for one, the quotes and the terminator.
  static char Out[6 * 4096 + 3];
  if (Size > 4096) return 0;
  const size_t Len =
      JsonString(Out, sizeof(Out), reinterpret_cast<const char*>(Data), Size);
  if (Len == 0 || Len >= sizeof(Out) || Out[Len] != '\0') abort();
  if (strlen(Out) != Len) abort();
  const auto* Json = reinterpret_cast<const unsigned char*>(Out);
  if (Json[0] != '"' || Json[Len - 1] != '"' || Len < 2) abort();
  // Decode the inside strictly, as a JSON parser must read it.
  static unsigned char Back[4096];
  size_t Got = 0;
  size_t At = 1;
  while (At < Len - 1) {
    const unsigned char C = Json[At];
    if (C < 0x20 || C == '"') abort();
    if (C >= 0x80) {
      const size_t N = ValidUtf8(Json + At, Len - 1 - At);
      if (N == 0 || Got + N > Size) abort();
      // A C1 control is always escaped: a terminal would obey it; and so is
      // a character that hides or turns round the text about it.
      if (N == 2 && C == 0xC2 && Json[At + 1] <= 0x9F) abort();
      if (Unseen(CodePoint(Json + At, N))) abort();
      memcpy(Back + Got, Json + At, N);
      Got += N;
      At += N;
      continue;
    }
    // Never more bytes than went in.
    if (Got >= Size) abort();
    if (C != '\\') {
      Back[Got++] = C;
      ++At;
      continue;
    }
    if (At + 1 >= Len - 1) abort();
    const char E = static_cast<char>(Json[At + 1]);
    if (E == '"' || E == '\\') {
      Back[Got++] = static_cast<unsigned char>(E);
      At += 2;
    } else if (E == 'u') {
      if (At + 6 > Len - 1) abort();
      int Value = 0;
      for (size_t I = 2; I < 6; ++I) {
        const int D = HexDigit(Out[At + I]);
        if (D < 0) abort();
        Value = Value * 16 + D;
      }
      if (Value < 0x20 || Value == 0x7F) {
        Back[Got++] = static_cast<unsigned char>(Value);
      } else if (Value >= 0x80 && Value <= 0x9F) {
        // A C1 control: its two bytes of UTF-8.
        if (Got + 2 > Size) abort();
        Back[Got++] = 0xC2;
        Back[Got++] = static_cast<unsigned char>(Value);
      } else if (Unseen(static_cast<unsigned>(Value))) {
        // A character that hides or reorders text: its UTF-8, two or three
        // bytes (all of them are below U+10000).
        const auto Code = static_cast<unsigned>(Value);
        if (Code < 0x800) {
          if (Got + 2 > Size) abort();
          Back[Got++] = static_cast<unsigned char>(0xC0 | (Code >> 6));
        } else {
          if (Got + 3 > Size) abort();
          Back[Got++] = static_cast<unsigned char>(0xE0 | (Code >> 12));
          Back[Got++] = static_cast<unsigned char>(0x80 | ((Code >> 6) & 0x3F));
        }
        Back[Got++] = static_cast<unsigned char>(0x80 | (Code & 0x3F));
      } else if (Value >= 0xDC80 && Value <= 0xDCFF) {
        // A byte that is not UTF-8.
        Back[Got++] = static_cast<unsigned char>(Value & 0xFF);
      } else {
        abort();
      }
      At += 6;
    } else {
      abort();
    }
  }
  if (Got != Size || (Size > 0 && memcmp(Back, Data, Size) != 0)) abort();
  return 0;
}
