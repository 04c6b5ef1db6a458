// Fuzzes the Bioconductor manifest decoder, the newest-first order and the
// writer: a written manifest decodes and writes again to the same text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cranifest/metadata/bioconductor.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto versions = metadata::DecodeBioconductorManifest(input);
  if (!versions) return 0;
  for (const auto& v : *versions) Check(v.AdditionalTypes.empty());
  metadata::SortBioconductorVersions(*versions);
  Check(std::is_sorted(versions->begin(), versions->end(), metadata::BioconductorVersionNewer));
  auto json = metadata::EncodeBioconductorManifest(*versions);
  Check(json.has_value());
  auto again = metadata::DecodeBioconductorManifest(*json);
  Check(again.has_value());
  auto rewritten = metadata::EncodeBioconductorManifest(*again);
  Check(rewritten.has_value() && *rewritten == *json);

  metadata::BioconductorVersion one;
  (void)one.UnmarshalJSON(input);
  return 0;
}
