#pragma once

// The command object handed to run functions: everything a command line
// runs with. It holds the flag values and the services from outside the
// commands' own code, prints the command's messages (one line each, to the
// error stream), knows which flags the user gave, and lets the run function
// switch the usage text off for its later errors.

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "cmd/run/live_line.h"
#include "cmd/run/run_report.h"
#include "cmd/run/settings.h"
#include "distros/distros.h"
#include "getter/cached_downloader.h"
#include "getter/downloader.h"
#include "getter/http.h"

namespace cmd {

// get bioconductor's per-run steps and what they are built from
// (cmd/get_bioc/get_bioc.h), which a test may replace.
class BiocDownloader;
struct BiocStepParts;
class CommandContext;

// The parts of a command line's world that come from outside the commands'
// own code. Tests put substitutes here; the program uses the defaults.
struct Services {
  // Fetches a published catalogue (distros.json) with a plain GET.
  std::function<util::Result<std::shared_ptr<distros::DistroList>>(
      const std::string& url, const getter::HttpClientOptions& http)>
      fetchCatalogue = distros::NewDistroListFromLatestManifest;
  // Builds get bioconductor's per-run steps; empty: the built-in ones.
  std::function<std::shared_ptr<BiocDownloader>(const BiocStepParts&)> makeBiocSteps;
};

class CommandContext : public getter::Command {
 public:
  // Runs with `settings` and `services` (which must outlive the context) and
  // prints to the given streams: progress output to `out` and messages to
  // `err`.
  CommandContext(const cmd::Settings& settings, const cmd::Services& services, std::ostream& out,
                 std::ostream& err);

  // The flag values of the command line, as parsed.
  const cmd::Settings& Settings() const { return *settings_; }
  const cmd::Services& Services() const { return *services_; }

  // One message line on the error stream, above the progress bar on a
  // terminal. Safe to call from several threads.
  void Println(std::string_view line) override;
  // Text on the error stream as given, without an added line break.
  void Print(std::string_view text);

  // Where the progress display writes (standard output in the program).
  std::ostream& Out() { return *out_; }
  // Where messages go (standard error in the program).
  std::ostream& Err() { return *err_; }
  // Serialises writers that use Out() or Err() directly.
  std::mutex& OutputMutex() { return mu_; }
  // The line the progress bar redraws in place on Out(), below the messages.
  LiveLine& Live() { return live_; }
  // From now on the display and the messages go to `out` and `err`.
  void SetStreams(std::ostream& out, std::ostream& err) {
    std::lock_guard lock(mu_);
    out_ = &out;
    err_ = &err;
    live_.SetStream(out);
  }

  // After this call, an error the run function returns is printed without
  // the command's usage text.
  void SilenceUsage() { usageSilenced_ = true; }
  bool UsageSilenced() const { return usageSilenced_; }

  // Whether the flag (long name without dashes, such as "r-versions") was
  // given on the command line; a list flag counts as given when it was used
  // at least once, even with an empty value.
  bool Changed(std::string_view flag) const;
  void MarkChanged(std::string flag) { changed_.insert(std::move(flag)); }

  // The full name of the command being run, such as
  // "vntl-offline-downloader get cran".
  const std::string& CommandPath() const { return path_; }
  void SetCommandPath(std::string path) { path_ = std::move(path); }

  // What the command line did, for the summary and --report.
  RunReport& Report() { return report_; }
  // The engine of a get command, whose record of the run the summary and
  // the report show.
  void SetEngine(std::shared_ptr<getter::CachedDownloader> engine) { engine_ = std::move(engine); }
  const std::shared_ptr<getter::CachedDownloader>& Engine() const { return engine_; }

 private:
  const cmd::Settings* settings_;
  const cmd::Services* services_;
  std::ostream* out_;
  std::ostream* err_;
  std::mutex mu_;
  LiveLine live_{*out_};
  bool usageSilenced_ = false;
  std::set<std::string, std::less<>> changed_;
  std::string path_;
  RunReport report_;
  std::shared_ptr<getter::CachedDownloader> engine_;
};

}  // namespace cmd
