#pragma once

// What every version type of the program shares in reading its text: a
// version text is split into fields at a set of separator characters, each
// field gives one number made of its digits, and the steps from a text or a
// JSON value to a version are the same for every type.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json_text.h"

namespace util {

// Splits `raw` at any of the `separators` (a run of separators is one break;
// separators at either end give no empty field) and reads one number per
// field from the field's ASCII digits, ignoring every other character (a field
// without digits is 0). Fails with
//   "Unable to parse version that contains whitespace: '<raw>'" when a field
//   holds a space, tab, line feed, carriage return or form feed, and
//   "Unable to parse version: '<raw>'" when a number does not fit a signed
//   64-bit integer,
// whichever a field meets first. A text of separators only gives no numbers.
Result<std::vector<std::int64_t>> ParseVersionNumbers(std::string_view raw,
                                                      std::string_view separators);

// Reads the numbers of `raw` as ParseVersionNumbers does into `parts`, and
// the first of them into `fields` in order (a field beyond the last number
// keeps its value). On failure nothing changes.
Status ParseVersionFields(std::string_view raw, std::string_view separators,
                          std::vector<std::int64_t>& parts,
                          std::initializer_list<std::int64_t*> fields);

// The steps below serve every version type: a struct with the text `Raw`,
// the flag `Set` and a `Parse()` that reads Raw.

// Makes `text` the version's text and parses it; Set on success. On a parse
// error the error is returned, Raw keeps the text and the rest is unchanged.
template <typename V>
Status ParseVersionText(V& v, std::string text) {
  v.Raw = std::move(text);
  if (auto parsed = v.Parse(); !parsed) return parsed;
  v.Set = true;
  return {};
}

// The version of `text`, Set. Empty text gives an unset version and no
// error; on a parse error the error is returned.
template <typename V>
Result<V> ParseNewVersionOf(std::string_view text) {
  V v;
  if (text.empty()) return v;
  if (auto parsed = ParseVersionText(v, std::string(text)); !parsed) {
    return std::unexpected(parsed.error());
  }
  return v;
}

// A set version is the JSON string of its text, an unset one null.
Result<std::string> VersionJson(const std::string& raw, bool set);

// Reads a JSON string or null into `v`. null makes it unset with empty Raw
// (the numbers are left as they were); a string is read by ParseVersionText,
// whose error is returned. Any other value, or text that is not JSON, fails
// with a message that starts with `what`.
template <typename V>
Status DecodeVersionJson(V& v, std::string_view json, std::string_view what) {
  auto text = DecodeJsonStringOrNull(json, what);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) {
    v.Set = false;
    v.Raw.clear();
    return {};
  }
  return ParseVersionText(v, std::move(**text));
}

}  // namespace util
