#pragma once

// What a batch needs to know of its destination before it starts: one
// listing of the directory, read before the batch's loop runs (on a thread
// of its own for a batch prepared ahead), never inside it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace getter {

struct BatchListing {
  // The other files there, by name, with their sizes (kFetchAgain: to be
  // fetched again and replaced only by a whole new copy).
  std::unordered_map<std::string, std::int64_t> files;
  // The hidden temporary files that earlier runs left there.
  std::unordered_map<std::string, std::int64_t> temporaries;
  // What the checks of present files have to say, printed when the batch
  // is taken up (on the thread that runs batches, as every message of the
  // engine).
  std::vector<std::string> notes;
};

// Lists `destination`, which must be a directory: the sizes of the files in
// it (links and other entries by their own size), and the temporary files
// that earlier runs left there. Stops with "interrupted" at an interrupt.
util::Result<BatchListing> ListDestination(const std::string& destination);

}  // namespace getter
