// Fuzzes the checkpoint index and checkpoint file decoders. Whatever decodes
// must write and decode again to the same file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cranifest/metadata/checkpoint.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto index = metadata::DecodeCheckpointIndex(input)) {
    auto json = index->ToJson();
    Check(json.has_value());
    auto again = metadata::DecodeCheckpointIndex(*json);
    Check(again.has_value());
    auto rewritten = again->ToJson();
    Check(rewritten.has_value() && *rewritten == *json);
  }

  if (auto cp = metadata::DecodeCheckpoint(input)) {
    metadata::SortActions(cp->Actions);
    auto json = cp->ToJson();
    Check(json.has_value());
    auto again = metadata::DecodeCheckpoint(*json);
    Check(again.has_value());
    auto rewritten = again->ToJson();
    Check(rewritten.has_value() && *rewritten == *json);
    for (const auto& action : again->Actions) {
      (void)action.Package.PathName();
      (void)action.Package.ExtendedId();
    }
  }
  return 0;
}
