#pragma once

// What one command line did, told twice: a short summary on the console at
// the end of every get run, and, with --report FILE, a JSON document for
// whoever monitors scheduled runs. Both are made from the same record, on
// success, failure and interrupt alike.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "getter/run_record.h"
#include "util/error.h"

namespace cmd {

// One thing a validate command found wrong.
struct Problem {
  std::string kind;  // "invalid", "package", "readme" or "error"
  std::string message;
  std::string path = {};  // the file or directory, relative to the destination; "" when none
};

// What a dry run would fetch in one phase.
struct PlannedPhase {
  std::string name;
  std::int64_t files = 0;
  std::int64_t bytes = 0;       // by the records' sizes, where they give them
  std::int64_t present = 0;     // already here at the right size
  std::int64_t fetch = 0;       // the others: what a real run would fetch
  std::int64_t fetchBytes = 0;  // their bytes, by the records' sizes
};

struct RunReport {
  std::string command;            // such as "get cran"
  std::vector<std::string> args;  // the command line, credentials masked
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point end;
  int exitStatus = 0;
  std::string error;  // the message printed after "Error: ", if any
  bool dryrun = false;
  getter::RunRecord record;
  std::vector<PlannedPhase> plan;  // a dry run's
  std::vector<Problem> problems;   // the validate commands'
  // Bytes of files already present that a get run read to hash them (for
  // the manifest or --verify): what the record of hashed files did not
  // spare.
  std::int64_t hashedBytes = 0;
  // Why a get run could not write the manifest; "" when it did (or had
  // none to write). Such a run fails.
  std::string manifestError;
};

// The user name and password of every URL in `arg`, and every secret
// registered from the command line, replaced by "xxxxx".
std::string MaskCredentials(std::string arg);

// The summary lines of a get run; nothing for a run that handed the engine
// no file. Failed items are named, up to 20, then "and N more".
void PrintSummary(std::ostream& out, const RunReport& report);

// The report as JSON text (fields documented in docs/report.md).
std::string ReportJSON(const RunReport& report);

// Writes the report to `path` through a temporary file and a rename.
util::Status WriteReport(const std::string& path, const RunReport& report);

}  // namespace cmd
