// Decoding speed and memory of large checkpoint files.
//
// Generates a synthetic checkpoint of realistic package records (about 200 MB
// by default; a numeric argument sets the size in MB), writes it with the
// checkpoint writer in a child process, then reads and decodes it here and
// reports the decoding speed and the peak resident memory of this process
// (which includes the file buffer), compared with the file's size.
//
// Targets: at least 300 MB/s decoding, peak memory at most 2.5 times the file.
//
// `--file PATH` decodes an existing checkpoint file instead; `--keep PATH`
// generates into PATH and leaves the file there.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cranifest/metadata/checkpoint.h"
#include "cranifest/metadata/json_decode.h"

namespace {

// Builds pseudo-random package records and times how fast a checkpoint holding them is read and
// decoded. In a generating run, `main` forks a child that runs `Generate`, which fills a
// checkpoint from a `Generator`, turns it into JSON and writes it; the file at `path` is all that
// passes back, besides the exit status. The parent waits for that status before it opens the file,
// then takes clock readings around the read and the decode. Peak memory is sampled last, because
// it has to cover both steps.
const char* const kWords[] = {"analysis",
                              "data",
                              "model",
                              "regression",
                              "bayesian",
                              "tools",
                              "for",
                              "the",
                              "of",
                              "and",
                              "with",
                              "functions",
                              "package",
                              "methods",
                              "spatial",
                              "time",
                              "series",
                              "estimation",
                              "fast",
                              "robust",
                              "graphics",
                              "interface",
                              "to",
                              "library",
                              "statistical",
                              "inference",
                              "a",
                              "an",
                              "implementation",
                              "in",
                              "R",
                              "using",
                              "based",
                              "on",
                              "plots"};

// All draws come from one engine, so a seed and a sequence of calls fix the records within a
// build. Adding, dropping or moving a draw changes every record after it.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Words(int min, int max) {
    // Both bounds are included: for (3, 10) the remainder is taken by 8, giving 0 to 7 and so 3 to
    // 10 words. `max` must not be below `min`; one below would make the divisor zero.
    const int n = min + static_cast<int>(rng_() % static_cast<unsigned>(max - min + 1));
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }

  // `n` must not be negative, since the cast to an unsigned size would turn it into a huge length.
  std::string Hex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n), '0');
    for (char& c : out) c = digits[rng_() % 16];
    return out;
  }

  // Gives 0 to n - 1; `n` must not be zero.
  unsigned Next(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  metadata::Action Action(int i) {
    metadata::Action a;
    // The number keeps names distinct when the 35 words repeat: 1 gives "pkgdata1" and 36 gives
    // "pkgdata36". `i` must not be negative, as it picks the array element.
    const std::string name = fmt::format("pkg{}{}", kWords[i % std::size(kWords)], i);
    const std::string ver = fmt::format("{}.{}-{}", Next(5), Next(20), Next(10));
    a.Type = Next(10) < 7 ? "install" : "update";
    a.Name = name;
    a.Version = version::ParseNewVersion(ver).value();
    metadata::Package& p = a.Package;
    p.Checksum = Hex(32);
    p.Name = name;
    p.Type = "Package";
    p.Title = Words(3, 10);
    p.Version = a.Version;
    // Years run from 2015 to 2022. Days stop at 28, so the date exists in every month.
    p.Date =
        metadata::Time::FromCivil(2015 + static_cast<int>(Next(8)), 1 + static_cast<int>(Next(12)),
                                  1 + static_cast<int>(Next(28)));
    p.AuthorsR = fmt::format(
        "c(person(\"{}\", \"{}\", email = \"{}@example.org\", role = c(\"aut\", \"cre\")), "
        "person(\"{}\", role = \"ctb\"))",
        Words(1, 1), Words(1, 1), name, Words(2, 3));
    p.Maintainer = fmt::format("{} <{}@example.org>", Words(2, 2), name);
    p.URL = fmt::format("https://github.com/example/{}", name);
    p.BugReports = fmt::format("https://github.com/example/{}/issues", name);
    p.Description = Words(30, 120);
    p.License = Next(2) ? "GPL-2 | GPL-3" : "MIT + file LICENSE";
    p.Encoding = "UTF-8";
    p.Depends = "R (>= 3.5.0)";
    p.Imports = Words(2, 8);
    p.LazyData = Next(2) ? "true" : "";
    p.Suggests = Words(1, 6);
    p.RoxygenNote = "7.2.1";
    p.NeedsCompilation = Next(3) ? "no" : "yes";
    if (p.NeedsCompilation == "yes") p.LinkingTo = "Rcpp";
    // The literal digits keep both parts two wide: months 01 to 09 and days 10 to 19.
    p.Packaged = fmt::format("2022-0{}-1{} 12:00:00 UTC; {}", 1 + Next(9), Next(10), Words(1, 1));
    p.Author = Words(4, 16);
    p.Repository = "CRAN";
    p.DatePublication =
        metadata::Time::FromUnix(1500000000 + static_cast<std::int64_t>(Next(200000000)));
    const unsigned links = Next(16);
    for (unsigned l = 0; l < links; ++l) {
      metadata::Link link;
      link.Name = fmt::format("dep{}", Next(5000));
      link.Operator = static_cast<metadata::LinkOperator>(Next(3) == 0 ? 2 : 0);
      // Only a link with an operator gets a version, about one in three; the others leave it
      // empty.
      link.Version = link.Operator ? fmt::format("{}.{}.0", Next(3), Next(10)) : "";
      link.Type = static_cast<metadata::LinkType>(Next(5));
      p.Links.push_back(std::move(link));
    }
    // Each action allocates its own link instead of sharing one.
    p.CustomRDep = std::make_shared<metadata::Link>(metadata::Link{
        "R", "", "3.5.0", metadata::LinkOperatorGreaterOrEqual, metadata::LinkTypeDepends});
    // Sizes run from 10000 to 5009999, and the original size is never smaller, at most 999 more.
    p.Size = 10000 + Next(5000000);
    p.OrigSize = p.Size + Next(1000);
    if (Next(2)) p.Readme = "md";
    return a;
  }

 private:
  std::mt19937_64 rng_;
};

// Writes a checkpoint of about `targetBytes` to `path`; returns false on failure.
bool Generate(const std::string& path, std::size_t targetBytes) {
  Generator gen(42);
  metadata::Checkpoint cp;
  cp.License = "CC-BY-SA-4.0";
  cp.Version = 1;
  cp.Id = "2022-07-01";
  cp.Published = metadata::ParseRFC3339("2022-07-01T12:00:00Z").value();
  // Estimate the count from a sample, then generate all of it.
  metadata::Checkpoint sample = cp;
  for (int i = 0; i < 1000; ++i) sample.Actions.push_back(gen.Action(i));
  // The average also carries the sample's header fields, spread over 1000 actions. At 4000 bytes
  // an action, a 200 MB target (209715200 bytes) gives 52428 actions.
  const std::size_t perAction = sample.ToJson().value().size() / 1000;
  const std::size_t count = targetBytes / perAction;
  // Starting again from the same seed makes the first 1000 actions the ones that were measured,
  // rather than a continuation of the sample's draws.
  Generator full(42);
  cp.Actions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) cp.Actions.push_back(full.Action(static_cast<int>(i)));
  auto json = cp.ToJson();
  if (!json) {
    std::fprintf(stderr, "%s\n", json.error().Message().c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(json->data(), static_cast<std::streamsize>(json->size()));
  return static_cast<bool>(out);
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// User plus system CPU time of this process so far.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// This is a high-water mark that never falls, so it counts everything since the process started.
// `RUSAGE_SELF` leaves out the child, even after it has been waited for.
double PeakResidentMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t targetMB = 200;
  std::string path;
  bool generate = true;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--file" || arg == "--keep") && i + 1 < argc) {
      path = argv[++i];
      generate = arg == "--keep";
      // Either option names a path the user cares about, so the removal after reading is skipped
      // for both.
      keep = true;
    } else {
      targetMB = std::strtoul(arg.c_str(), nullptr, 10);
    }
  }
  // The process id keeps runs at the same time from writing to one another's file.
  if (path.empty()) {
    path = (std::filesystem::temp_directory_path() /
            fmt::format("vntl-bench-checkpoint-{}.json", ::getpid()))
               .string();
  }

  if (generate) {
    // Generate in a child process, so that this process's peak memory is
    // that of reading and decoding only.
    const pid_t child = fork();
    if (child < 0) return 1;
    // `_exit` ends the child without running exit handlers or flushing stdio buffers copied from
    // the parent. The shift turns megabytes into bytes.
    if (child == 0) _exit(Generate(path, targetMB << 20) ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, for instance when memory runs out, has no exit code, so that is
    // tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "generating the checkpoint failed\n");
      return 1;
    }
  }
  // The size has to be taken here, before a temporary file is removed.
  const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);

  const auto t0 = std::chrono::steady_clock::now();
  auto buf = metadata::detail::ReadPaddedFile(path);
  const auto t1 = std::chrono::steady_clock::now();
  // Removal comes before the error check, so a failed read leaves no temporary file behind either.
  if (!keep) std::filesystem::remove(path);
  if (!buf) {
    std::fprintf(stderr, "%s\n", buf.error().Message().c_str());
    return 1;
  }
  const double cpu0 = CpuSeconds();
  // The buffer is handed over to the decoder; `buf` must not be read after this.
  auto cp = metadata::detail::DecodeCheckpointBuffer(std::move(*buf));
  const auto t2 = std::chrono::steady_clock::now();
  const double cpuDecode = CpuSeconds() - cpu0;
  if (!cp) {
    std::fprintf(stderr, "%s\n", cp.error().Message().c_str());
    return 1;
  }
  // Sampled before any printing, while the decoded checkpoint is still held.
  const double peak = PeakResidentMB();

  const double readS = Seconds(t0, t1);
  const double decodeS = Seconds(t1, t2);
  fmt::print("checkpoint file:     {:.1f} MB, {} actions\n", fileMB, cp->Actions.size());
  fmt::print("reading the file:    {:.3f} s ({:.0f} MB/s)\n", readS, fileMB / readS);
  fmt::print("decoding:            {:.3f} s ({:.0f} MB/s; target >= 300)\n", decodeS,
             fileMB / decodeS);
  fmt::print(
      "decoding, CPU time:  {:.3f} s ({:.0f} MB/s; differs from the above on a busy machine)\n",
      cpuDecode, fileMB / cpuDecode);
  fmt::print("reading + decoding:  {:.3f} s ({:.0f} MB/s)\n", readS + decodeS,
             fileMB / (readS + decodeS));
  // The targets are only printed for comparison: missing one does not change the exit code.
  fmt::print("peak resident:       {:.1f} MB = {:.2f} x the file (target <= 2.5)\n", peak,
             peak / fileMB);
  return 0;
}
