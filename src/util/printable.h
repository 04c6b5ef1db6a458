#pragma once

// Text from outside the program (a path from a carried tree or its
// manifest, a link's target) made safe to print: it cannot move the cursor,
// clear the screen or end a line on the terminal that shows it.

#include <string>
#include <string_view>

namespace util {

// `text` with every byte a terminal could act on written as an escape: a
// backslash as "\\", a tab, line feed and carriage return as "\t", "\n",
// "\r", any other control character (C0, DEL, and C1 written in UTF-8) and
// any byte that is not part of valid UTF-8 as "\xHH". Printable UTF-8 stays
// as it is.
std::string Printable(std::string_view text);

}  // namespace util
