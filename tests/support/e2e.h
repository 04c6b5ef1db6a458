#pragma once

// Helpers for end-to-end tests: running a program with a chosen environment
// while capturing its output streams and exit status, and an HTTP proxy
// (tinyproxy) on 127.0.0.1 whose log shows the requests it passed on.
//
// Only the C++ and POSIX libraries are used here, since every test program
// compiles this folder.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status; 128 + the signal when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  // Variables set (a value) or removed (nullopt) in the child's environment,
  // on top of this process's environment. Applied last, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // KELDANE_PM_CLI_ENABLE_TEST=1 when true; removed otherwise.
  bool testGate = false;
  // The proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY and
  // their lower-case forms) are removed unless this is set, so that a local
  // service is reached directly whatever the machine's settings are.
  bool keepProxyVariables = false;
  // Standard output and standard error are captured (Outcome::out, err)
  // unless one of these is set: then that descriptor is opened for writing
  // on the path given (such as /dev/full), or left closed for "".
  std::optional<std::string> stdoutPath;
  std::optional<std::string> stderrPath;
};

// Runs `program` (a path, or a name looked up in PATH) with `args` and waits
// for it. A program that cannot be started gives status 127.
Outcome Run(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options = {});

// A program running beside the test, for tests that signal it while it
// works. Its output is captured as with Run. A program still running when
// the object is destroyed is sent SIGTERM and waited for.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False (with errno set) when the program cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options = {});
#ifdef VNTL_BINARY
  // Starts the built vntl-offline-downloader.
  bool StartBinary(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Start(VNTL_BINARY, args, options);
  }
#endif
  // Sends `signal` to the program (and to nothing else).
  void Signal(int signal);
  // The program's process ID; -1 once it has been waited for.
  pid_t Pid() const { return pid_; }
  // What the program has written to standard error so far.
  std::string ErrSoFar() const;
  // Waits until the program has written `text` to its standard error, for
  // at most `limit`; whether it has. False at once when the program ended
  // without writing it.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the program to end.
  Outcome Wait();
  // Waits for the program to end, for at most `limit`: a program still
  // running then is killed (SIGKILL), so that its outcome says it hung
  // (status 128 + SIGKILL) instead of holding the test.
  Outcome WaitAtMost(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

#ifdef VNTL_BINARY
// Runs the built vntl-offline-downloader.
inline Outcome RunBinary(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return Run(VNTL_BINARY, args, options);
}
#endif

// Whether `name` is an executable found in PATH.
bool HaveProgram(const std::string& name);

// A TCP port on 127.0.0.1 that was free when asked.
int FreePort();

// Waits until a connection to 127.0.0.1:`port` is accepted, or `seconds`
// have passed.
bool WaitForPort(int port, int seconds = 10);

// tinyproxy, started with a configuration file written into `dir`,
// listening on 127.0.0.1 only, logging every request line it passes on.
// Stopped (its own process only) when the object is destroyed.
class Tinyproxy {
 public:
  Tinyproxy() = default;
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Starts the proxy; on failure returns false and describes why in `error`.
  bool Start(const std::string& dir, std::string* error);
  void Stop();

  int Port() const { return port_; }
  std::string URL() const;       // "http://127.0.0.1:<port>"
  std::string HostPort() const;  // "127.0.0.1:<port>"
  // The request lines passed on so far, such as
  // "GET http://127.0.0.1:4242/v3/version.txt HTTP/1.1", in log order.
  std::vector<std::string> Requests() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace e2e
