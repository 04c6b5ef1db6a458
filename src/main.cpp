// Entry point: the standard descriptors and signal handlers first, the log
// to standard output, then the command tree on the process arguments. An
// error ends the process with status 1; a run stopped by Ctrl-C or SIGTERM
// ends with 128 + the signal.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace {

// Standard input, output or error left closed by the caller (`2>&-`) is
// opened on /dev/null. Otherwise the next file the program opens (the
// destination's lock, a download) would get its number, and the text meant
// for that stream would be written into the file.
void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as the ones below are open.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) ::close(null);
  }
}

}  // namespace

int main(int argc, char** argv) {
  reserveStandardDescriptors();
#if defined(__GLIBC__)
  // Blocks of 4 MiB and more (a checkpoint file read whole, a cache file)
  // go back to the system when freed. Left to itself, the allocator raises
  // that bound after the first such block is freed and keeps the later ones
  // in the heap, which then holds their memory for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
  // libcurl (and the TLS library below it) is set up once, on the main
  // thread, before any worker thread exists; its global state then lives
  // until exit instead of belonging to whichever worker came first.
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    std::cerr << "Error: curl_global_init: " << curl_easy_strerror(rc) << "\n";
    return 1;
  }
  if (auto st = util::InstallSignalHandlers(); !st) {
    std::cerr << "Error: " << st.error().Message() << "\n";
    return 1;
  }
  util::SetLogOutput(std::cout);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cmd::Execute(args);
  if (int signal = util::InterruptSignal(); signal != 0) return 128 + signal;
  return status;
}
