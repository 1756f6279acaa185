// The manual page and the program's source as the tests read them: the
// page's roff lines decoded into the text that man shows.
#pragma once

#include <string>
#include <vector>

// The file at this path under the top of the source tree, whole.
std::string ReadSourceFile(const std::string& relative);

// The lines of the manual page, doc/diagtap.1.
std::vector<std::string> ManualPageLines();

// The text man shows for roff text: the escapes the page uses decoded. An
// escape it does not know is an error (in *error), so that a line is never
// taken for other text than the reader sees.
bool DecodeRoff(const std::string& roff, std::string* text, std::string* error);
