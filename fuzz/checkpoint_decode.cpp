// Fuzzes the checkpoint index and checkpoint file decoders. Whatever decodes
// must write and decode again to the same file.

#include "cranifest/metadata/checkpoint.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = AsText(data, size);
  auto toJson = [](const auto& record) { return record.ToJson(); };

  if (auto index = metadata::DecodeCheckpointIndex(input)) {
    WritesAgainTheSame(*index, toJson, metadata::DecodeCheckpointIndex);
  }

  if (auto cp = metadata::DecodeCheckpoint(input)) {
    metadata::SortActions(cp->Actions);
    const auto again = WritesAgainTheSame(*cp, toJson, metadata::DecodeCheckpoint);
    for (const auto& action : again.Actions) {
      (void)action.Package.PathName();
      (void)action.Package.ExtendedId();
    }
  }
  return 0;
}
