// The catalogue's JSON form. Decoding reads the whole text with simdjson's
// DOM parser, which validates all of it (UTF-8, nesting, numbers, trailing
// content) before any value is used; keys match without regard to ASCII letter
// case, unknown keys are ignored and a value of the wrong JSON type fails.

#include <fmt/format.h>
#include <simdjson.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "distros/distros.h"

namespace distros {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// What the JSON text held; an absent or null part is nullopt.
struct decodedConfig {
  // Each part is optional on its own, so that an empty array or object counts as present:
  // "RVersions": [] gives no versions, while leaving the key out gives the built-in ones.
  std::optional<std::vector<Distro>> All;
  std::optional<std::vector<std::string>> LinuxDistributions;
  std::optional<std::vector<std::string>> RVersions;
  std::optional<ImageMap> Images;
};

// Equal sizes are checked first, so one index serves both texts. Folding is limited to A to Z and
// does not depend on the locale: "BinaryUrl" matches "binaryURL", and other bytes have to be
// identical.
bool keyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  // Reached only by a value outside the enumerators above; the switch has no default.
  return "an unknown value";
}

util::Error wrongType(std::string_view where, std::string_view expected, const element& e) {
  return util::Error(
      fmt::format("cannot decode the catalogue of supported systems: {} must be {}, not {}", where,
                  expected, typeName(e.type())));
}

// A JSON null leaves the text or flag as it was.
util::Status decodeText(const element& e, std::string& out, std::string_view where) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return std::unexpected(wrongType(where, "a string", e));
  // The view points into the parser's memory, which ends with decode(), so the text is copied.
  out = std::string(s);
  return {};
}

util::Status decodeBool(const element& e, bool& out, std::string_view where) {
  if (e.is_null()) return {};
  bool b = false;
  if (e.get(b) != simdjson::SUCCESS) return std::unexpected(wrongType(where, "a boolean", e));
  out = b;
  return {};
}

// The entries gather in a local list that replaces `out` at the end. If the key occurs twice, the
// later list therefore wins whole instead of being appended.
util::Status decodeTextList(const element& e, std::optional<std::vector<std::string>>& out,
                            std::string_view where) {
  if (e.is_null()) {
    // A later null also cancels an earlier list: after "RVersions": ["4.1"], "rversions": null the
    // part counts as absent.
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get(arr) != simdjson::SUCCESS) return std::unexpected(wrongType(where, "an array", e));
  std::vector<std::string> list;
  for (element item : arr) {
    // A fresh text for each item, so a null item becomes an empty entry: ["4.1", null] gives "4.1"
    // and "".
    std::string text;
    if (auto s = decodeText(item, text, fmt::format("an entry of {}", where)); !s) return s;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

// Fills `d` field by field and leaves the rest at the values it came with. decodeAll() passes a
// new Distro, so a null entry stays in the table with empty texts and false flags.
util::Status decodeDistro(const element& e, Distro& d) {
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrongType("an entry of All", "an object", e));
  struct TextField {
    std::string_view key;
    std::string* field;
  };
  struct BoolField {
    std::string_view key;
    bool* field;
  };
  // The tables tie each JSON key to the field it fills. MarshalJSON() writes the same keys, so a
  // new field has to be added in both places to survive a round trip.
  const TextField texts[] = {
      {"name", &d.Name},           {"os", &d.OS},           {"binaryDisplay", &d.BinaryDisplay},
      {"binaryURL", &d.BinaryUrl}, {"display", &d.Display}, {"distribution", &d.Distribution},
      {"release", &d.Release}};
  const BoolField flags[] = {{"sysReqs", &d.SysReqsEnabled},
                             {"binaries", &d.BinariesEnabled},
                             {"hidden", &d.Hidden},
                             {"official_vntl", &d.OfficialVNTL}};
  // Fields are applied in document order. With a repeated key the later value wins, except that a
  // null keeps the earlier one: "name": "a", "Name": null leaves "a".
  for (auto field : obj) {
    for (const auto& t : texts) {
      if (keyIs(field.key, t.key)) {
        if (auto s = decodeText(field.value, *t.field, fmt::format("\"{}\" of an entry", t.key));
            !s) {
          return s;
        }
      }
    }
    for (const auto& f : flags) {
      if (keyIs(field.key, f.key)) {
        if (auto s = decodeBool(field.value, *f.field, fmt::format("\"{}\" of an entry", f.key));
            !s) {
          return s;
        }
      }
    }
  }
  return {};
}

util::Status decodeAll(const element& e, std::optional<std::vector<Distro>>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get(arr) != simdjson::SUCCESS) return std::unexpected(wrongType("\"All\"", "an array", e));
  std::vector<Distro> list;
  for (element item : arr) {
    Distro d;
    if (auto s = decodeDistro(item, d); !s) return s;
    list.push_back(std::move(d));
  }
  out = std::move(list);
  return {};
}

// Unlike the list decoders, this one adds to what `out` holds: a second "Images" object is merged
// into the first, and an entry named in both takes its images from the second.
util::Status decodeImages(const element& e, std::optional<ImageMap>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrongType("\"Images\"", "an object", e));
  // Done before the loop so that an empty object also counts as present and keeps the built-in
  // images out.
  if (!out) out.emplace();
  for (auto entry : obj) {
    ImageVersions images;
    // A null entry is kept with no images, so populate() finds the entry but makes no system from
    // it.
    if (!entry.value.is_null()) {
      simdjson::dom::object inner;
      if (entry.value.get(inner) != simdjson::SUCCESS) {
        return std::unexpected(
            wrongType(fmt::format("\"Images\" of {}", entry.key), "an object", entry.value));
      }
      for (auto image : inner) {
        util::Version v;
        // Version parses JSON text itself, so the value is turned back into text; a string keeps
        // its quotes, as in "4.2.1".
        if (auto s = v.UnmarshalJSON(simdjson::minify(image.value)); !s) {
          return std::unexpected(util::Wrapf(
              s.error(), "cannot decode the catalogue of supported systems: image {}", image.key));
        }
        images.insert_or_assign(std::string(image.key), std::move(v));
      }
    }
    out->insert_or_assign(std::string(entry.key), std::move(images));
  }
  return {};
}

// Decodes the catalogue text. A document that is JSON null gives nullopt.
util::Result<std::optional<decodedConfig>> decode(const simdjson::padded_string_view& json) {
  // The parser owns the memory that `doc` and every element and string view below refer to.
  // Whatever leaves this function must own its data, as decodedConfig does.
  simdjson::dom::parser parser;
  element doc;
  // Errors of the parse carry through to get(), so this one test covers both steps.
  if (auto err = parser.parse(json).get(doc); err != simdjson::SUCCESS) {
    return util::Failf("invalid JSON in the catalogue of supported systems: {}",
                       simdjson::error_message(err));
  }
  if (doc.is_null()) return std::optional<decodedConfig>();
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) {
    return std::unexpected(wrongType("the catalogue", "an object", doc));
  }
  decodedConfig cfg;
  for (auto field : obj) {
    // A new status means success, so a key that matches none of the names passes the test below.
    util::Status s;
    if (keyIs(field.key, "All")) {
      s = decodeAll(field.value, cfg.All);
    } else if (keyIs(field.key, "LinuxDistributions")) {
      s = decodeTextList(field.value, cfg.LinuxDistributions, "\"LinuxDistributions\"");
    } else if (keyIs(field.key, "RVersions")) {
      s = decodeTextList(field.value, cfg.RVersions, "\"RVersions\"");
    } else if (keyIs(field.key, "Images")) {
      s = decodeImages(field.value, cfg.Images);
    }
    if (!s) return std::unexpected(s.error());
  }
  return std::optional<decodedConfig>(std::move(cfg));
}

// Parts left absent or null get the built-in data.
reloadableConfig withDefaults(std::optional<decodedConfig> decoded) {
  // A null document is treated like an empty object: each part is absent.
  decodedConfig d = decoded ? std::move(*decoded) : decodedConfig{};
  reloadableConfig cfg;
  cfg.All = d.All ? std::move(*d.All) : BuiltinDistros();
  // There is no built-in list for this part. It starts empty, and populate() adds the entries with
  // a 3.5 image.
  cfg.LinuxDistributions =
      d.LinuxDistributions ? std::move(*d.LinuxDistributions) : std::vector<std::string>{};
  cfg.RVersions = d.RVersions ? std::move(*d.RVersions) : DefaultSupportedRVersions();
  cfg.Images = d.Images ? std::move(*d.Images) : BuiltinImages();
  return cfg;
}

}  // namespace

util::Status DefaultDistroList::UnmarshalJSON(std::string_view json) {
  // The lock covers decoding as well as the replacement, so readers wait for the whole call and
  // never see cfg_ without the state derived from it.
  std::unique_lock lock(mu_);
  // padded_string copies the text and adds the padding the parser needs. The temporary lasts until
  // decode() returns, which is long enough because the result refers to none of it.
  auto decoded = decode(simdjson::padded_string(json));
  if (!decoded) return std::unexpected(decoded.error());
  // Reached only after the whole text has decoded; the returns above leave cfg_ and the derived
  // state untouched.
  cfg_ = withDefaults(std::move(*decoded));
  populate();
  return {};
}

util::Status DefaultDistroList::unmarshalCatalogue(std::string json) {
  // The header states the padding as a plain number; a simdjson with another padding stops the
  // build here.
  static_assert(kCataloguePadding == simdjson::SIMDJSON_PADDING);
  // Read in place when the text has room for the parser's padding after it.
  if (json.capacity() - json.size() < kCataloguePadding)
    json.reserve(json.size() + kCataloguePadding);
  std::unique_lock lock(mu_);
  auto decoded = decode(simdjson::padded_string_view(json.data(), json.size(), json.capacity()));
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->has_value()) {
    return util::Fail("the catalogue of supported systems is empty: the response is JSON null");
  }
  cfg_ = withDefaults(std::move(*decoded));
  populate();
  return {};
}

util::Result<std::string> DefaultDistroList::MarshalJSON() const {
  std::shared_lock lock(mu_);
  using json = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are inserted. Starting from array() makes an empty
  // table come out as [] and not as null.
  json all = json::array();
  for (const Distro& d : cfg_.All) {
    all.push_back(json{{"name", d.Name},
                       {"os", d.OS},
                       {"binaryDisplay", d.BinaryDisplay},
                       {"binaryURL", d.BinaryUrl},
                       {"display", d.Display},
                       {"distribution", d.Distribution},
                       {"release", d.Release},
                       {"sysReqs", d.SysReqsEnabled},
                       {"binaries", d.BinariesEnabled},
                       {"hidden", d.Hidden},
                       {"official_vntl", d.OfficialVNTL}});
  }
  json images = json::object();
  for (const auto& [name, versions] : cfg_.Images) {  // std::map: keys ascending
    json inner = json::object();
    for (const auto& [image, v] : versions) {
      // A version that is not set is written as null, otherwise as the text in Raw.
      inner[image] = v.Set ? json(v.Raw) : json(nullptr);
    }
    images[name] = std::move(inner);
  }
  json out = json::object();
  out["All"] = std::move(all);
  out["LinuxDistributions"] = cfg_.LinuxDistributions;
  out["RVersions"] = cfg_.RVersions;
  out["Images"] = std::move(images);
  // Compact output on one line. With `replace`, bytes that are not valid UTF-8 become the
  // replacement character, where the default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace distros
