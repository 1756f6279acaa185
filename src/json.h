// JSON text for the journal's records.
#pragma once

#include <cstddef>

// JSON text of Len bytes of Text as a string, quoted, into Out (Room bytes
// with the terminator); the length written, or 0 when it does not fit.
// Valid UTF-8 passes as it is; each byte that is not is written \u00XX
// with XX from 80 to ff, a form valid text never takes, so the bytes can
// be read back exactly.
size_t JsonString(char* Out, size_t Room, const char* Text, size_t Len);
