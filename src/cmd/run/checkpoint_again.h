#pragma once

#include <string>

#include "getter/downloader.h"
#include "util/error.h"

namespace cmd {

// A checkpoint index or checkpoint file of the run that does not decode
// (damaged bytes at the right size, or a damaged copy that the service's
// 304 kept) is fetched again once, from `url` into the directory of `path`,
// with a plain GET: neither its size nor its validator is trusted. Then
// it is read again; the caller's error names the file (CheckpointError).
// A failed fetch fails with "fetching <path> again, which does not decode:
// <cause>".
util::Status FetchCheckpointAgain(getter::Downloader& dl, const std::string& url,
                                  const std::string& path, int retries);

// `cause`, the failure to read the checkpoint index or checkpoint file at
// `path`, with the path in its words: "decoding checkpoint <path>: ...". A
// failure to open it already names it and is kept as it is.
util::Error CheckpointError(const util::Error& cause, const std::string& path);

// Reads the checkpoint index or checkpoint file at `path` with `read`;
// one that does not decode is fetched again from `url` (FetchCheckpointAgain)
// and read once more.
template <class Read>
auto ReadCheckpointOrFetchAgain(const Read& read, getter::Downloader& dl, const std::string& url,
                                const std::string& path, int retries) -> decltype(read()) {
  auto got = read();
  if (got) return got;
  if (auto st = FetchCheckpointAgain(dl, url, path, retries); !st)
    return std::unexpected(st.error());
  got = read();
  if (!got) return std::unexpected(CheckpointError(got.error(), path));
  return got;
}

}  // namespace cmd
