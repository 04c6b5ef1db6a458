// Runs one batch of the download engine against a sync service and reports
// wall time and peak memory (the service counts the connections).
//
//   bench_engine BASE_URL LIST_FILE DEST [--workers N] [--retries N] [--rate BYTES_PER_S]
//
// LIST_FILE holds paths below BASE_URL, one a line; the files go into DEST.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "getter/cached_downloader.h"
#include "getter/http.h"
#include "util/fs.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s BASE_URL LIST_FILE DEST [--workers N] [--retries N] [--rate B]\n",
                 argv[0]);
    return 2;
  }
  std::string base = argv[1];
  std::string listFile = argv[2];
  std::string dest = argv[3];
  int workers = 10;
  int retries = 1;
  long long rate = 0;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--workers") workers = std::atoi(argv[i + 1]);
    if (arg == "--retries") retries = std::atoi(argv[i + 1]);
    if (arg == "--rate") rate = std::atoll(argv[i + 1]);
  }
  getter::DownloadSlice batch;
  {
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) batch.push_back({base + "/" + line});
    }
  }
  if (auto st = util::MakeDirs(dest, 0700); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto dl = getter::NewCachedDownloader(getter::NewHttpClient());
  dl->SetRateLimit(rate);
  dl->SetTotal(static_cast<std::int64_t>(batch.size()));
  auto start = std::chrono::steady_clock::now();
  auto st = dl->Download(batch, dest, workers, retries, false);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("files=%zu wall_s=%.2f peak_rss_mb=%.1f completed=%lld %s\n", batch.size(), seconds,
              static_cast<double>(ru.ru_maxrss) / 1024.0, static_cast<long long>(dl->Complete()),
              st ? "ok" : ("FAILED: " + st.error().Message()).c_str());
  return st ? 0 : 1;
}
