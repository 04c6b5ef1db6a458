#include "getter/downloader.h"

#include <algorithm>

namespace getter {

void SortDownloads(DownloadSlice& downloads) {
  std::stable_sort(downloads.begin(), downloads.end(),
                   [](const Download& a, const Download& b) { return a.URL < b.URL; });
}

}  // namespace getter
