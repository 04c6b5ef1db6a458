#pragma once

// Messages never show secrets: the user name and password written into a
// URL ("http://user:password@host/") are replaced by "xxxxx" wherever a URL
// appears in a text.

#include <string>
#include <string_view>

namespace util {

std::string RedactURLCredentials(std::string_view text);

}  // namespace util
