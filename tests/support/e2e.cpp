/*
 * Runs child programs for tests and collects their exit status and output. A child writes to
 * temporary files rather than pipes, so it cannot stall on a full pipe and its output can be read
 * while it still runs. Process keeps the pid and the two file names from Start until Wait, which
 * reaps the child, reads the files and removes them. Run is a Start followed by a Wait, while
 * Tinyproxy uses the same spawning code but keeps its files in the caller's directory.
 */
#include "support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

constexpr const char* kGate = "KELDANE_PM_CLI_ENABLE_TEST";
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                           "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Each variable is dropped before it is set, so the child never sees two entries for a name
// handled here. The caller's entries come last and can therefore put back a proxy variable or the
// gate removed above.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& entry) { return nameOf(entry) == name; });
  };
  drop(kGate);
  if (options.testGate) env.push_back(std::string(kGate) + "=1");
  if (!options.keepProxyVariables) {
    for (const char* name : kProxyVariables) drop(name);
  }
  for (const auto& [name, value] : options.env) {
    drop(name);
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// A unique file for a captured stream; removed by the caller.
std::string tempFile(const char* stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "-XXXXXX";
  // mkstemp replaces the X's in place, so pattern holds the real name afterwards. Only the name is
  // needed, since the child opens the file itself.
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

// Opens descriptor `fd` of the child on `path` for writing, or leaves it
// closed when `path` is empty.
void redirect(posix_spawn_file_actions_t& actions, int fd, const std::string& path) {
  if (path.empty()) {
    posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
}

// Starts `program` with stdout and stderr sent to the given files (empty:
// /dev/null), unless `options` sends them elsewhere. Returns the child's
// pid, or -1 with errno set.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath, const RunOptions& options = {}) {
  // The strings are all stored before any pointer to them is taken, because a vector that grows
  // moves its strings and would leave the pointers dangling. The stores must also outlive the
  // spawn call.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // An empty outPath becomes /dev/null here, but an empty path in the options is passed on as it
  // is, and redirect then closes the descriptor.
  redirect(actions, 1, options.stdoutPath.value_or(outPath.empty() ? "/dev/null" : outPath));
  redirect(actions, 2, options.stderrPath.value_or(errPath.empty() ? "/dev/null" : errPath));
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code instead of setting errno, so it is copied there for
  // callers that use strerror.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Reaps the child, so it can succeed only once per pid. A child ended by SIGKILL (9) gives 128 + 9
// = 137, as a shell would report it.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Whether the child `pid` has ended, leaving it to be collected by waitStatus.
bool hasEnded(pid_t pid) {
  for (;;) {
    // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid then
    // differs from pid, which tells the two cases apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child (any more): nothing to wait for
  }
}

}  // namespace

Process::~Process() {
  if (pid_ > 0) {
    Signal(SIGTERM);
    Wait();
  }
}

bool Process::Start(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
  outPath_ = tempFile("e2e-out");
  errPath_ = tempFile("e2e-err");
  pid_ = spawn(program, args, childEnvironment(options), outPath_, errPath_, options);
  return pid_ > 0;
}

std::string Process::ErrSoFar() const { return errPath_.empty() ? "" : readAll(errPath_); }

// The check matters beyond skipping a finished program: kill with pid -1 would signal every
// process this user may signal.
void Process::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pid_ <= 0) return false;
    // Asked before reading: whatever it wrote before it ended is seen.
    const bool ended = hasEnded(pid_);
    if (readAll(errPath_).find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Outcome Process::WaitAtMost(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // hasEnded does not reap, so the pid cannot be reused by another process before the SIGKILL
  // below or the final Wait.
  while (pid_ > 0 && !hasEnded(pid_)) {
    if (std::chrono::steady_clock::now() >= until) {
      Signal(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Wait();
}

// The files are read only after the child has been reaped, so its own output is complete. Calling
// this again, or after a failed start, returns a default Outcome with status -1 and just removes
// any files left.
Outcome Process::Wait() {
  Outcome outcome;
  if (pid_ > 0) {
    outcome.status = waitStatus(pid_);
    pid_ = -1;
    outcome.out = readAll(outPath_);
    outcome.err = readAll(errPath_);
  }
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
  outPath_.clear();
  errPath_.clear();
  return outcome;
}

Outcome Run(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options) {
  Process process;
  if (!process.Start(program, args, options)) {
    Outcome failed;
    failed.status = 127;
    // The message is built before Wait, whose unlink calls could overwrite errno. Wait has no
    // child to wait for here and only clears the temporary files.
    failed.err = "cannot start " + program + ": " + std::strerror(errno);
    process.Wait();
    return failed;
  }
  return process.Wait();
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binding to port 0 lets the kernel choose a port, and getsockname tells which. Returns 0 on
// failure. The socket is closed again, so nothing reserves the port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The deadline is tested after an attempt, so at least one connection is tried even with zero
  // seconds. Each attempt uses a new socket, as one whose connect failed cannot be portably
  // reused.
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

Tinyproxy::~Tinyproxy() { Stop(); }

bool Tinyproxy::Start(const std::string& dir, std::string* error) {
  Stop();
  log_ = dir + "/tinyproxy.log";
  const std::string config = dir + "/tinyproxy.conf";
  // The port is free when asked; should another process take it first, the
  // next attempt picks another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    {
      // The inner scope closes the file, which writes out its buffered text, before the proxy is
      // started and reads it.
      std::ofstream out(config, std::ios::trunc);
      out << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 600\n"
          << "MaxClients 100\n"
          << "Allow 127.0.0.1\n"
          << "LogFile \"" << log_ << "\"\n"
          << "LogLevel Connect\n";
      if (!out) {
        if (error != nullptr) *error = "cannot write " + config;
        return false;
      }
    }
    ::unlink(log_.c_str());
    // With -d tinyproxy stays in the foreground, so this pid is the proxy itself and Stop can
    // signal and reap it.
    pid_ =
        spawn("tinyproxy", {"-d", "-c", config}, childEnvironment({}), "", dir + "/tinyproxy.out");
    if (pid_ < 0) {
      if (error != nullptr) *error = std::string("cannot start tinyproxy: ") + std::strerror(errno);
      return false;
    }
    if (WaitForPort(port_)) return true;
    Stop();
  }
  if (error != nullptr) *error = "tinyproxy did not start listening; see " + dir + "/tinyproxy.out";
  return false;
}

void Tinyproxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitStatus(pid_);
  pid_ = -1;
}

std::string Tinyproxy::URL() const { return "http://" + HostPort(); }

std::string Tinyproxy::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Tinyproxy::Requests() const {
  std::vector<std::string> requests;
  std::ifstream in(log_);
  std::string line;
  const std::string marker = "Request (file descriptor ";
  while (std::getline(in, line)) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto colon = line.find("): ", at);
    if (colon == std::string::npos) continue;
    requests.push_back(line.substr(colon + 3));
  }
  return requests;
}

}  // namespace e2e
