#pragma once

// JSON forms of single text values, shared by the version types: writing a
// text as a JSON string, and reading a JSON value that must be a string or
// null.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// `text` as a JSON string. Quotes, backslashes and control characters are
// escaped; so are U+2028 and U+2029, and with `escapeHtml` also <, > and &
// (as \u003c, \u003e, \u0026). Bytes that are not valid UTF-8 become U+FFFD.
std::string QuoteJson(std::string_view text, bool escapeHtml);

// Escapes U+2028 and U+2029 in already written JSON text.
void EscapeJsonLineSeparators(std::string& json);

// Escapes <, > and & in already written JSON text (they can only occur inside
// strings there), and U+2028 and U+2029.
void EscapeJsonHtml(std::string& json);

// Reads one JSON value that must be a string (its text is returned) or the
// literal null (nullopt). Any other value, or text that is not JSON, fails
// with a message that starts with `what`.
Result<std::optional<std::string>> DecodeJsonStringOrNull(std::string_view json,
                                                          std::string_view what);

}  // namespace util
