#pragma once

// What a run did, for its summary and its report: per phase the files
// fetched, already current, resumed, retried, failed and not tried, the bytes received
// and the time spent, and every item that failed with what is known of it.

#include <cstdint>
#include <string>
#include <vector>

namespace getter {

struct PhaseTally {
  std::string name;
  std::int64_t files = 0;    // items handed to the engine
  std::int64_t fetched = 0;  // renamed into place
  std::int64_t current = 0;  // already here with the right size (or checked only)
  std::int64_t resumed = 0;  // transfers continued from where they stopped
  std::int64_t retried = 0;  // attempts after an item's first
  std::int64_t failed = 0;
  // Not started: the batch gave up first, when the service stopped
  // answering or the destination's file system took no more files.
  std::int64_t notTried = 0;
  std::int64_t bytes = 0;  // body bytes received
  // Batches reserved before they ran, so prepared while an earlier batch
  // ran (and started in the slots it left free).
  std::int64_t reservedBatches = 0;
  double seconds = 0;

  void Add(const PhaseTally& other);
};

struct FailedItem {
  std::string url;
  std::string path;   // where the file was to go
  std::string label;  // package and version, when the records give them
  int attempts = 0;
  std::string error;  // the last attempt's
};

struct RunRecord {
  std::vector<PhaseTally> phases;  // in the order they first ran
  std::vector<FailedItem> failures;

  // The phase of this name, added at the end when new.
  PhaseTally& Phase(const std::string& name);
  PhaseTally Total() const;
};

// The name of the phase of batches that belong to none: the version file,
// indexes, the catalogue.
inline constexpr const char* kIndexPhase = "index files";

}  // namespace getter
