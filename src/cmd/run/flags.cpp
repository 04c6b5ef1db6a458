/*
 * Checks flag values and turns two of them, the snapshot date and the rate limit, into typed
 * values; a failure comes back as an error that carries the text for the user.
 */
#include "cmd/run/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "getter/rate_limit.h"

namespace cmd {

util::Status CheckDestinationAndVersion(const Settings& s) {
  if (s.destination.empty())
    return util::Fail("Please specify the download destination using the --destination flag");
  if (s.vntlVersion.empty())
    return util::Fail("Please specify the Vantrel version using the --vntl-version flag");
  return {};
}

util::Status CheckVersionValue(const Settings& s) {
  // The unsigned char matters: std::isdigit is undefined for negative values other than EOF. An
  // empty version holds no digit, so it fails here too.
  if (std::ranges::any_of(s.vntlVersion, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return {};
  return util::Failf(
      "invalid value \"{}\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
      s.vntlVersion);
}

util::Result<metadata::Time> ParseSnapshotDate(std::string_view which, std::string_view text) {
  auto t = metadata::ParseDate(text);
  if (!t) {
    return std::unexpected(util::Error::Wrap(
        fmt::format("Invalid {} snapshot date, must be of the form YYYY-MM-DD error", which),
        t.error()));
  }
  return t;
}

util::Result<std::int64_t> CheckLimitRate(const std::string& text) {
  // Empty text means no limit and never reaches ParseRate.
  if (text.empty()) return 0;
  auto rate = getter::ParseRate(text);
  if (!rate) {
    return util::Failf(
        "invalid value \"{}\" for --limit-rate: expected a number of bytes per second with an "
        "optional suffix k, m or g, such as 512k",
        text);
  }
  return *rate;
}

bool IsHeadRequest(std::string_view name, bool testMode, const std::vector<std::string>& prefixes) {
  if (!testMode) return false;
  // In test mode with the prefix "ab", "abc" gives false and "xyz" gives true; an empty prefix
  // list makes this true for every name.
  return std::ranges::none_of(prefixes, [&](const std::string& p) { return name.starts_with(p); });
}

}  // namespace cmd
