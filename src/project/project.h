#pragma once

#include <string_view>

namespace project {

// The program's own product version, set when the program is built.
std::string_view Version();

// The sync service's default base URL, set when the program is built.
std::string_view DefaultBaseURL();

}  // namespace project
