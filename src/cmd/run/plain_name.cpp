/*
 * Screens a name from the sync service and reports the first problem found.
 */
#include "cmd/run/plain_name.h"

#include <fmt/format.h>

namespace cmd {

util::Status CheckPlainFileName(std::string_view what, std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return util::Failf("refusing {} \"{}\" from the sync service: {}", what, name, why);
  };
  if (name.empty()) return util::Failf("refusing empty {} from the sync service", what);
  if (name == "." || name == "..") return refuse("not a file name");
  // As unsigned char, bytes from 0x80 up, such as those of UTF-8 letters, pass; as negative values
  // they would count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      return refuse(fmt::format("it holds the character '{}'", static_cast<char>(c)));
    }
  }
  return {};
}

}  // namespace cmd
