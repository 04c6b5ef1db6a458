// Serves a directory tree as a sync service on 127.0.0.1.
//
//   sync-server ROOT [PORT] [--threads N]
//
// Prints the base URL on its first line and serves until SIGINT or SIGTERM.
// --help prints the usage; a wrong option or value ends with status 2.

#include <csignal>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "sync_server.h"

int main(int argc, char** argv) {
  std::string root;
  int port = 0;
  int threads = 64;
  CLI::App app("Serves a directory tree as a sync service on 127.0.0.1.", "sync-server");
  app.add_option("ROOT", root, "Directory to serve")->required()->check(CLI::ExistingDirectory);
  app.add_option("PORT", port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--threads", threads, "Requests served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  if (auto status = tools::ParseCommandLine(app, argc, argv)) return *status;

  // Signals are taken by a thread of their own, which stops the service.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tools::SyncServer server(root, threads);
  if (!server.Start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
