// Decodes arbitrary bytes as a published catalogue of supported systems. A
// decoding either fails and leaves the list as it was, or gives a catalogue
// that answers every operation and encodes to JSON that decodes back to the
// same catalogue.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distros/distros.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // An empty list, as a fetch starts with; parts the input leaves out get
  // the built-in data.
  auto list = std::make_shared<distros::DefaultDistroList>();
  static const std::string before = *list->MarshalJSON();
  if (!list->UnmarshalJSON(input)) {
    check(*list->MarshalJSON() == before);
    return 0;
  }

  for (const auto& d : list->All()) {
    (void)list->DistroEnabled(d.Name);
    (void)list->GetSystem(d.Name);
    (void)list->MustGetSystem(d.BinaryUrl);
  }
  for (const auto& r : list->RVersions()) (void)list->ValidRVersion(r);
  (void)list->LinuxDistributions();
  (void)list->BinariesEnabled();
  sysreqs::System sys;
  sys.OS = "linux";
  sys.Distribution = "ubuntu";
  sys.Release = "20.04";
  (void)list->BestSystemMatch(sys, util::NewVersion(4, 0, 2));

  auto encoded = list->MarshalJSON();
  check(encoded.has_value());
  auto copy = std::make_shared<distros::DefaultDistroList>();
  check(copy->UnmarshalJSON(*encoded).has_value());
  check(*copy->MarshalJSON() == *encoded);
  return 0;
}
