// Fuzzes the version readers: R/product versions (util) and package and
// manifest versions (cranifest), their JSON forms and their comparisons.

#include <algorithm>

#include "cranifest/version/version.h"
#include "fuzz.h"
#include "util/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = AsText(data, size);
  // The first half and the rest give two versions to compare.
  const std::string_view a = input.substr(0, size / 2);
  const std::string_view b = input.substr(size / 2);

  auto ua = util::ParseNewVersion(a);
  auto ub = util::ParseNewVersion(b);
  const util::Version va = ua.value_or(util::Version{});
  const util::Version vb = ub.value_or(util::Version{});
  const int ab = util::CompareVersions(va, vb);
  Check(ab == -util::CompareVersions(vb, va));
  Check(util::CompareVersions(va, va) == 0);
  const bool ascii = std::all_of(a.begin(), a.end(), [](char c) { return (c & 0x80) == 0; });
  if (ua && ua->Set) {
    Check(ua->Raw == a);
  }
  // Texts that are not UTF-8 cannot keep their bytes in JSON.
  if (ua && ua->Set && ascii) {
    auto json = ua->MarshalJSON();
    Check(json.has_value());
    util::Version back;
    Check(back.UnmarshalJSON(*json).has_value());
    Check(back.Equals(*ua) && back.Parts == ua->Parts);
  }
  util::Version fromJson;
  (void)fromJson.UnmarshalJSON(input);
  util::Version fromText;
  (void)fromText.UnmarshalText(input);
  (void)fromText.Short();

  auto pa = version::ParseNewVersion(a);
  auto pb = version::ParseNewVersion(b);
  if (pa && pb) {
    Check(!(pa->LessThan(*pb) && pa->GreaterThan(*pb)));
    Check(pa->LessThan(*pb) == pb->GreaterThan(*pa));
    Check(!pa->LessThan(*pa));
  }
  version::Version pj;
  (void)pj.UnmarshalJSON(input);
  if (pj.Set) Check(!pj.Err);

  auto ma = version::ParseNewManifestVersion(a);
  auto mb = version::ParseNewManifestVersion(b);
  if (ma && mb) {
    if (ma->LessThan(*mb)) Check(ma->LessThanOrEqual(*mb) && !mb->LessThanOrEqual(*ma));
    (void)ma->EqualsMajor(*mb);
    (void)ma->LessThanMajor(*mb);
  }
  version::ManifestVersion mj;
  (void)mj.UnmarshalJSON(input);
  return 0;
}
