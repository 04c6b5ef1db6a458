#include "util/version_numbers.h"

#include <limits>

namespace util {

namespace {

bool IsVersionSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<std::vector<std::int64_t>> ParseVersionNumbers(std::string_view raw,
                                                      std::string_view separators) {
  std::vector<std::int64_t> numbers;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    pos = raw.find_first_not_of(separators, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = raw.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view field = raw.substr(pos, end - pos);
    pos = end;

    std::int64_t number = 0;
    bool overflow = false;
    for (char c : field) {
      if (IsVersionSpace(c)) {
        return Failf("Unable to parse version that contains whitespace: '{}'", raw);
      }
      if (c < '0' || c > '9' || overflow) continue;
      const std::int64_t digit = c - '0';
      if (number > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        // Keep looking: whitespace later in the same field is reported first.
        overflow = true;
        continue;
      }
      number = number * 10 + digit;
    }
    if (overflow) return Failf("Unable to parse version: '{}'", raw);
    numbers.push_back(number);
  }
  return numbers;
}

Status ParseVersionFields(std::string_view raw, std::string_view separators,
                          std::vector<std::int64_t>& parts,
                          std::initializer_list<std::int64_t*> fields) {
  auto numbers = ParseVersionNumbers(raw, separators);
  if (!numbers) return std::unexpected(numbers.error());
  parts = std::move(*numbers);
  std::size_t i = 0;
  for (std::int64_t* field : fields) {
    if (i >= parts.size()) break;
    *field = parts[i++];
  }
  return {};
}

Result<std::string> VersionJson(const std::string& raw, bool set) {
  if (!set) return std::string("null");
  return QuoteJson(raw, true);
}

}  // namespace util
