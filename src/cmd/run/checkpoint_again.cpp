/*
 * Downloads a checkpoint file afresh when it does not decode, and puts its path into the decoding
 * error.
 */
#include "cmd/run/checkpoint_again.h"

#include <filesystem>
#include <string_view>

#include "util/interrupt.h"

namespace cmd {

util::Status FetchCheckpointAgain(getter::Downloader& dl, const std::string& url,
                                  const std::string& path, int retries) {
  // An interrupt that is already pending returns here, before a new download starts.
  if (auto st = util::CheckInterrupt(); !st) return st;
  getter::DownloadSlice again{{.URL = url, .SkipCache = true, .Plain = true}};
  auto st =
      dl.Download(again, std::filesystem::path(path).parent_path().string(), 1, retries, false);
  if (!st)
    return std::unexpected(
        util::Wrapf(st.error(), "fetching {} again, which does not decode", path));
  return {};
}

util::Error CheckpointError(const util::Error& cause, const std::string& path) {
  // The decoder's words start with what it was decoding.
  std::string message = cause.Message();
  for (std::string_view what : {"decoding checkpoint index: ", "decoding checkpoint: "}) {
    if (message.starts_with(what)) {
      // Without the ": ", size() is the colon's position, so for path a/b "decoding checkpoint:
      // bad" becomes "decoding checkpoint a/b: bad".
      what.remove_suffix(2);
      message.insert(what.size(), " " + path);
      return util::Error::Summary(std::move(message), cause);
    }
  }
  return cause;
}

}  // namespace cmd
