/*
 * Turns a get command's settings into the objects its phases run with, and checks the flags and
 * service-supplied names that feed them. The HTTP options from plainHttpOptions go into
 * newDownloader, which leaves the engine in the command context; ManifestAtEnd takes it from there
 * when the run's scope closes and puts a failure in the run's report. The flag checks return a
 * status or result and print nothing. They belong before the engine is made, since
 * plainHttpOptions drops the error of a bad rate. The checkpoint helpers serve
 * readCheckpointOrFetchAgain, which reads, fetches once more and reads again.
 */
#include "cmd/common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "cmd/settings.h"
#include "getter/cached_downloader.h"
#include "getter/http.h"
#include "util/interrupt.h"
#include "getter/rate_limit.h"
#include "util/fs.h"

namespace cmd {

getter::HttpClientOptions plainHttpOptions(const Settings& s) {
  // A rate that does not parse becomes 0, no limit, and its error is lost here, so the caller has
  // to report checkLimitRate's error itself.
  return {.proxy = s.proxyURL, .rate = getter::RateLimit(checkLimitRate(s.limitRate).value_or(0))};
}

std::shared_ptr<getter::Downloader> newDownloader(CommandContext& cmd,
                                                  const getter::HttpClientOptions& plain) {
  const Settings& s = cmd.Settings();
  // The copy carries the rate limit along with the proxy; a limit built anew from the settings
  // would give the engine a second budget. Only the copy gets the timeout.
  getter::HttpClientOptions options = plain;
  // A negative --timeout counts as 0.
  options.timeout = std::chrono::minutes(s.timeout > 0 ? s.timeout : 0);
  auto engine = getter::NewCachedDownloader(getter::NewHttpClient(std::move(options)));
  // The record of hashed files is kept whatever --cache says: it spares
  // the manifest reading the unchanged mirror again.
  engine->SetRecordDir(s.destination);
  if (s.useCaching) engine->SetCacheDir(s.destination);
  // The callback holds a reference to the command context, so the context must outlive every use
  // of the engine, including through the returned pointer.
  engine->SetNotes([&cmd](std::string_view line) { cmd.Println(line); }, s.verboseMode,
                   s.quietMode);
#ifndef VNTL_NO_MANIFEST
  engine->SetHashEverything(true);
  engine->SetReadEveryArchive(s.verifyChecksums && s.verifyAll);
#endif
  // ManifestAtEnd finds the engine only through the context; without this call it would return
  // without writing.
  cmd.SetEngine(engine);
  return engine;
}

ManifestAtEnd::~ManifestAtEnd() {
#ifdef VNTL_NO_MANIFEST
  return;
#endif
  // The engine is looked up now, not when the guard was made, and is null if the run ended before
  // newDownloader.
  const auto& engine = cmd_.Engine();
  if (!enabled_ || !engine) return;
  const std::string& dest = cmd_.Settings().destination;
  struct stat st {};
  // A destination that was never created, or is not a directory, gets no manifest and counts as no
  // failure.
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto written = engine->WriteManifest(dest);
  // Stopped while it read files for it: written again from what is known.
  if (!written && util::InterruptSignal() != 0) written = engine->WriteManifest(dest);
  if (written) {
    // The value is the number of files left out, and 0 prints nothing. Println skips the quiet
    // check of commandOutput.
    if (*written > 0)
      cmd_.Println(
          fmt::format("The manifest {} leaves out {} files not hashed before the run was "
                      "stopped; the next get run lists them",
                      getter::kManifestFileName, *written));
    return;
  }
  // No manifest that disagrees with the tree stays behind: the run fails
  // without one.
  std::string message = fmt::format("could not write the manifest {}: {}",
                                    getter::kManifestFileName, written.error().Message());
  const std::string path = util::JoinPath({dest, getter::kManifestFileName});
  // A manifest that does not exist counts as removed, since either way no outdated one remains.
  if (auto removed = util::RemoveFile(path); removed || removed.error().IsNotExist()) {
    message += "; the outdated one was removed";
  } else {
    message += "; the outdated one could not be removed either: " + removed.error().Message();
  }
  // A destructor cannot return a status, so the failure travels in the report.
  cmd_.Report().manifestError = std::move(message);
}

getter::TrackedBatch trackedBatch(const Settings& s, std::string phase, std::string destination,
                                  std::string startMessage, std::string endMessage) {
  return {.destination = std::move(destination),
          .phase = std::move(phase),
          .workers = s.workerCount,
          .retries = s.retries,
          .verbose = s.verboseMode,
          .quiet = s.quietMode,
          .startMessage = std::move(startMessage),
          .endMessage = std::move(endMessage)};
}

void aheadOf(const std::shared_ptr<getter::Downloader>& dl,
             std::shared_ptr<const getter::DownloadSlice> downloads,
             const getter::TrackedBatch& batch) {
  // Of the batch, only the destination, workers and retries are passed on; its phase and messages
  // play no part.
  dl->DownloadNext(std::move(downloads), batch.destination, batch.workers, batch.retries);
}

bool isHeadRequest(std::string_view name, bool testMode, const std::vector<std::string>& prefixes) {
  if (!testMode) return false;
  // With no prefixes none_of is true, so test mode probes every file. With the single prefix "gg",
  // "ggplot2" is downloaded and "dplyr" only probed.
  return std::ranges::none_of(prefixes, [&](const std::string& p) { return name.starts_with(p); });
}

std::string FormatList(const std::vector<std::string>& entries) {
  return fmt::format("[{}]", fmt::join(entries, " "));
}

util::Result<std::int64_t> checkLimitRate(const std::string& text) {
  // An empty text means no limit and must not reach the parser's error below.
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
  if (cmd.Settings().quietMode && !force) return;
  cmd.Println(message);
}

util::Status checkDestinationAndVersion(const Settings& s) {
  if (s.destination.empty())
    return util::Fail("Please specify the download destination using the --destination flag");
  if (s.vntlVersion.empty())
    return util::Fail("Please specify the Vantrel version using the --vntl-version flag");
  return {};
}

util::Status checkVersionValue(const Settings& s) {
  // One digit anywhere is enough: "latest" is refused, "2022.07.2" passes. An empty version fails
  // too, but checkDestinationAndVersion has a clearer message for it. The unsigned char keeps
  // isdigit defined for bytes above 0x7f.
  if (std::ranges::any_of(s.vntlVersion, [](unsigned char c) { return std::isdigit(c) != 0; }))
    return {};
  return util::Failf(
      "invalid value \"{}\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
      s.vntlVersion);
}

util::Result<metadata::Time> parseSnapshotDate(std::string_view which, std::string_view text) {
  auto t = metadata::ParseDate(text);
  if (!t) {
    return std::unexpected(util::Error::Wrap(
        fmt::format("Invalid {} snapshot date, must be of the form YYYY-MM-DD error", which),
        t.error()));
  }
  return t;
}

void warnIncrementalUpdate(CommandContext& cmd, std::string_view validateCommand) {
  commandOutput(cmd,
                "Warning: Use the --starting-snapshot flag ONLY for incremental updates. If this "
                "is your first time downloading the data, run without this flag.");
  commandOutput(cmd, fmt::format("To ensure a valid configuration run the `{}` command using the "
                                 "final destination's directory.",
                                 validateCommand));
}

util::Status CheckPlainFileName(std::string_view what, std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return util::Failf("refusing {} \"{}\" from the sync service: {}", what, name, why);
  };
  if (name.empty()) return util::Failf("refusing empty {} from the sync service", what);
  if (name == "." || name == "..") return refuse("not a file name");
  // As unsigned values, the bytes of non-ASCII UTF-8 characters pass; as signed ones they would be
  // negative and refused as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      return refuse(fmt::format("it holds the character '{}'", static_cast<char>(c)));
    }
  }
  return {};
}

util::Status fetchCheckpointAgain(getter::Downloader& dl, const std::string& url,
                                  const std::string& path, int retries) {
  // After an interrupt no new request is started.
  if (auto st = util::CheckInterrupt(); !st) return st;
  getter::DownloadSlice again{{.URL = url, .SkipCache = true, .Plain = true}};
  auto st = dl.Download(again, std::filesystem::path(path).parent_path().string(), 1, retries, false);
  if (!st) return std::unexpected(util::Wrapf(st.error(), "fetching {} again, which does not decode", path));
  return {};
}

util::Error checkpointError(const util::Error& cause, const std::string& path) {
  // The decoder's words start with what it was decoding.
  std::string message = cause.Message();
  for (std::string_view what : {"decoding checkpoint index: ", "decoding checkpoint: "}) {
    if (message.starts_with(what)) {
      // Cuts the ": " so that the path lands before the colon: for "decoding checkpoint: " the
      // length drops from 21 to 19, and "decoding checkpoint: bad" becomes "decoding checkpoint
      // /d/x: bad" for the path "/d/x".
      what.remove_suffix(2);
      message.insert(what.size(), " " + path);
      return util::Error::Summary(std::move(message), cause);
    }
  }
  return cause;
}

}  // namespace cmd
