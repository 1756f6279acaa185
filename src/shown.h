// Names and texts from outside the program (paths, process names, names
// found in a folder) as the console shows them: never as bytes that a
// terminal would take as a command.
#pragma once

#include <limits.h>

#include <cstddef>

// Each byte shown takes at most four: room for any path the system takes
// whole, and for its terminator.
constexpr size_t kShownTextSize = size_t{4} * PATH_MAX;

// The code point of the UTF-8 sequence of Length bytes (2 to 4) at Text,
// its continuation bytes already checked.
unsigned CodePoint(const unsigned char* Text, size_t Length);

// Whether the character Code shows nothing, breaks the line or turns the
// text around it (bidirectional controls, zero-width characters, the line
// and paragraph separators): with them one name can look like another.
bool Unseen(unsigned Code);

// A name as the console shows it.
struct ShownText {
  char Text[kShownTextSize];
};

// Raw as the console shows it: control bytes (below 0x20, 0x7f, the C1
// controls U+0080 to U+009F) and bytes that are not UTF-8 as \xNN, two
// lowercase hex digits; a backslash as \\, so that no name shows as
// another; any other character as it is. A text too long for the room
// shows its start and "...". Null shows as "(null)".
ShownText Shown(const char* Raw);
