#include "util/redact.h"

namespace util {

std::string RedactURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    // The authority ends where the path, query or fragment starts, or where
    // the URL itself ends in the surrounding text.
    std::size_t end = text.find_first_of("/?#\"' \t\r\n<>", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    auto at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      out += info.find(':') == std::string_view::npos ? "xxxxx" : "xxxxx:xxxxx";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace util
