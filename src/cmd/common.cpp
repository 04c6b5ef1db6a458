#include "cmd/common.h"

#include <chrono>

#include "cmd/globals.h"
#include "cmd/settings.h"
#include "getter/cached_downloader.h"
#include "getter/http.h"
#include "getter/rate_limit.h"

namespace cmd {

std::shared_ptr<getter::Downloader> getDownloader() {
  if (!downloader) {
    const Settings& s = settings();
    getter::HttpClientOptions options;
    options.timeout = std::chrono::minutes(s.timeout > 0 ? s.timeout : 0);
    auto engine = getter::NewCachedDownloader(getter::NewHttpClient(options));
    if (s.useCaching) engine->SetCacheDir(s.destination);
    if (auto rate = checkLimitRate(s.limitRate)) engine->SetRateLimit(*rate);
    downloader = engine;
  }
  return downloader;
}

util::Result<std::int64_t> checkLimitRate(const std::string& text) {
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

void commandOutput(CommandContext& cmd, std::string_view message, bool force) {
  if (settings().quietMode && !force) return;
  cmd.Println(message);
}

util::Result<metadata::Time> parseSnapshotDate(std::string_view text) { return metadata::ParseDate(text); }

util::Status CheckPlainFileName(std::string_view what, std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return util::Failf("refusing {} \"{}\" from the sync service: {}", what, name, why);
  };
  if (name.empty()) return util::Failf("refusing empty {} from the sync service", what);
  if (name == "." || name == "..") return refuse("not a file name");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      return refuse(fmt::format("it holds the character '{}'", static_cast<char>(c)));
    }
  }
  return {};
}

}  // namespace cmd
