// Fuzzes the Bioconductor manifest decoder, the newest-first order and the
// writer: a written manifest decodes and writes again to the same text.

#include <algorithm>

#include "cranifest/metadata/bioconductor.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = AsText(data, size);
  auto versions = metadata::DecodeBioconductorManifest(input);
  if (!versions) return 0;
  for (const auto& v : *versions) Check(v.AdditionalTypes.empty());
  metadata::SortBioconductorVersions(*versions);
  Check(std::is_sorted(versions->begin(), versions->end(), metadata::BioconductorVersionNewer));
  WritesAgainTheSame(*versions, metadata::EncodeBioconductorManifest,
                     metadata::DecodeBioconductorManifest);

  metadata::BioconductorVersion one;
  (void)one.UnmarshalJSON(input);
  return 0;
}
