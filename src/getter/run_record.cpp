/*
 * Keeps the tallies per phase and sums them on request; phases are found by a linear search on
 * their name.
 */
#include "getter/run_record.h"

#include <algorithm>

namespace getter {

void PhaseTally::Add(const PhaseTally& other) {
  files += other.files;
  fetched += other.fetched;
  current += other.current;
  resumed += other.resumed;
  retried += other.retried;
  failed += other.failed;
  notTried += other.notTried;
  bytes += other.bytes;
  reservedBatches += other.reservedBatches;
  seconds += other.seconds;
}

PhaseTally& RunRecord::Phase(const std::string& name) {
  auto it = std::find_if(phases.begin(), phases.end(),
                         [&](const PhaseTally& p) { return p.name == name; });
  if (it != phases.end()) return *it;
  // Adding a phase may move the vector's elements, so a reference returned earlier must not be
  // used after a call with a new name.
  phases.push_back(PhaseTally{.name = name});
  return phases.back();
}

PhaseTally RunRecord::Total() const {
  PhaseTally total{.name = "total"};
  for (const auto& p : phases) total.Add(p);
  return total;
}

}  // namespace getter
