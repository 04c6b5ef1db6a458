// Serves a directory like the local sync service, with every answer for one
// path cut off after a number of body bytes (each connection is closed
// there), for the resume benchmark. Prints its base URL on the first line
// and serves until standard input closes.
//
//   bench_faulty_server ROOT PATH DROP_AFTER_BYTES

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sync_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT PATH DROP_AFTER_BYTES\n", argv[0]);
    return 2;
  }
  tools::SyncServer server(argv[1], 16);
  server.SetFault(argv[2], tools::Fault{.dropAfterBytes = std::atoll(argv[3])});
  if (!server.Start(0)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::cout << server.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
