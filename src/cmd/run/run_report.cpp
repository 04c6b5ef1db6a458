/*
 * Turns one RunReport into console summary lines and an indented JSON document. PrintSummary
 * writes either a dry run's plan or the tallies by phase, the total and the first failures;
 * WriteReport saves the text that ReportJSON builds. Both outputs pass the URLs and errors of
 * failed items through MaskCredentials.
 */
#include "cmd/run/run_report.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "project/project.h"
#include "util/atomic_file.h"
#include "util/redact.h"

namespace cmd {
namespace {

// Divides by 1024 until the value is below 1024 or the unit is TiB, so 1536 gives "1.5 KiB". Plain
// bytes are printed from the integer, without a decimal.
std::string humanBytes(std::int64_t n) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

// Gives the tail ", 1.5 MiB/s" for 3 MiB in 2 seconds, comma included. With no elapsed time there
// is no rate, which also keeps the division away from zero.
std::string rate(std::int64_t bytes, double seconds) {
  if (seconds <= 0) return "";
  return fmt::format(", {}/s",
                     humanBytes(static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)));
}

std::string tallyLine(const getter::PhaseTally& t) {
  std::string line = fmt::format("{} fetched, {} already current", t.fetched, t.current);
  if (t.resumed > 0) line += fmt::format(", {} resumed", t.resumed);
  if (t.retried > 0) line += fmt::format(", {} retried", t.retried);
  if (t.failed > 0) line += fmt::format(", {} failed", t.failed);
  if (t.notTried > 0) line += fmt::format(", {} not tried", t.notTried);
  line +=
      fmt::format("; {} in {:.1f}s{}", humanBytes(t.bytes), t.seconds, rate(t.bytes, t.seconds));
  return line;
}

// The time is broken down as UTC, which is what the fixed Z in the format states.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A braced list of pairs that each begin with a string becomes a JSON object, not an array; a new
// entry must keep that shape.
nlohmann::json tallyJSON(const getter::PhaseTally& t) {
  return {{"name", t.name},
          {"files", t.files},
          {"fetched", t.fetched},
          {"current", t.current},
          {"resumed", t.resumed},
          {"retried", t.retried},
          {"failed", t.failed},
          {"not_tried", t.notTried},
          {"bytes", t.bytes},
          {"seconds", t.seconds},
          {"reserved_batches", t.reservedBatches}};
}

// The summary's last line when the manifest could not be written.
void printManifestError(std::ostream& out, const RunReport& report) {
  if (!report.manifestError.empty()) out << "Manifest: " << report.manifestError << "\n";
  out.flush();
}

}  // namespace

std::string MaskCredentials(std::string arg) {
  std::size_t from = 0;
  while ((from = arg.find("://", from)) != std::string::npos) {
    from += 3;
    std::size_t end = arg.find_first_of("/?#", from);
    std::size_t at = arg.rfind('@', end == std::string::npos ? arg.size() : end);
    // An @ before `from` belongs to earlier text. `from` is already past this "://", so the loop
    // moves on to the next one.
    if (at == std::string::npos || at < from) continue;
    arg.replace(from, at - from, "xxxxx");
    from += 5;
  }
  return util::MaskRegisteredSecrets(std::move(arg));
}

void PrintSummary(std::ostream& out, const RunReport& report) {
  if (report.dryrun) {
    if (report.plan.empty()) return;
    out << "Summary (dry run): a full run would fetch\n";
    for (const auto& p : report.plan) {
      out << fmt::format("  {}: {} files", p.name, p.fetch);
      if (p.fetchBytes > 0) out << fmt::format(", {}", humanBytes(p.fetchBytes));
      out << fmt::format(" ({} of {} already here at the right size)\n", p.present, p.files);
    }
    out.flush();
    return;
  }
  const auto& record = report.record;
  getter::PhaseTally total = record.Total();
  // Without files there is nothing to sum up, but a manifest error must still be shown.
  if (total.files == 0) return printManifestError(out, report);
  out << "Summary:\n";
  for (const auto& p : record.phases) out << fmt::format("  {}: {}\n", p.name, tallyLine(p));
  out << fmt::format("  total: {}\n", tallyLine(total));
  if (!record.failures.empty()) {
    out << fmt::format("Failed ({}):\n", record.failures.size());
    std::size_t shown = 0;
    for (const auto& f : record.failures) {
      // With 25 failures, 20 are named and "and 5 more" follows; with exactly 20 the loop ends
      // before this test can succeed.
      if (shown == 20) {
        out << fmt::format("  and {} more\n", record.failures.size() - shown);
        break;
      }
      ++shown;
      const std::string url = MaskCredentials(f.url);
      std::string what = f.label.empty() ? url : fmt::format("{} ({})", f.label, url);
      out << fmt::format("  {}: {}\n", what, MaskCredentials(f.error));
    }
  }
  printManifestError(out, report);
}

std::string ReportJSON(const RunReport& report) {
  nlohmann::json doc;
  doc["program"] = "vntl-offline-downloader";
  doc["version"] = std::string(project::Version());
  doc["command"] = report.command;
  doc["args"] = report.args;
  doc["start"] = rfc3339(report.start);
  doc["end"] = rfc3339(report.end);
  doc["exit_status"] = report.exitStatus;
  doc["error"] = MaskCredentials(report.error);
  doc["dry_run"] = report.dryrun;
  // Made an array at once, so that a run without phases writes [] and not null; the lists below do
  // the same.
  auto phases = nlohmann::json::array();
  for (const auto& p : report.record.phases) phases.push_back(tallyJSON(p));
  doc["phases"] = phases;
  doc["total"] = tallyJSON(report.record.Total());
  auto failures = nlohmann::json::array();
  for (const auto& f : report.record.failures) {
    failures.push_back({{"url", MaskCredentials(f.url)},
                        {"path", f.path},
                        {"package", f.label},
                        {"attempts", f.attempts},
                        {"error", MaskCredentials(f.error)}});
  }
  doc["failures"] = failures;
  auto plan = nlohmann::json::array();
  for (const auto& p : report.plan) {
    plan.push_back({{"name", p.name},
                    {"files", p.files},
                    {"bytes", p.bytes},
                    {"present", p.present},
                    {"fetch", p.fetch},
                    {"fetch_bytes", p.fetchBytes}});
  }
  doc["plan"] = plan;
  auto problems = nlohmann::json::array();
  for (const auto& p : report.problems)
    problems.push_back({{"kind", p.kind}, {"message", p.message}, {"path", p.path}});
  doc["problems"] = problems;
  doc["hashed_bytes"] = report.hashedBytes;
  doc["manifest_error"] = report.manifestError;
  // The replace handler substitutes U+FFFD for bytes that are not valid UTF-8, as a file path may
  // hold; the default handler would throw and no report would be written.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

util::Status WriteReport(const std::string& path, const RunReport& report) {
  return util::WriteFileAtomic(path, ReportJSON(report), 0644);
}

}  // namespace cmd
