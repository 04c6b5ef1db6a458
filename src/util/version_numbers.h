#pragma once

// The number reading that every version type of the program shares: a
// version text is split into fields at a set of separator characters, and
// each field gives one number made of its digits.

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"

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

}  // namespace util
