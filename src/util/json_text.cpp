/*
 * Writes and reads single JSON values through nlohmann::json. QuoteJson lets the library do the
 * standard escaping and then edits the finished text, either through EscapeJsonHtml, which ends
 * with the line separator pass, or with that pass alone.
 */
#include "util/json_text.h"

#include <nlohmann/json.hpp>

namespace util {

void EscapeJsonLineSeparators(std::string& json) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
  std::size_t pos = 0;
  while ((pos = json.find("\xE2\x80", pos)) != std::string::npos) {
    if (pos + 2 < json.size() && (json[pos + 2] == '\xA8' || json[pos + 2] == '\xA9')) {
      json.replace(pos, 3, json[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      // Continues after the six characters just written in place of three bytes.
      pos += 6;
    } else {
      pos += 2;
    }
  }
}

void EscapeJsonHtml(std::string& json) {
  if (json.find_first_of("<>&") != std::string::npos) {
    std::string out;
    out.reserve(json.size() + 16);
    for (char c : json) {
      switch (c) {
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          out += c;
      }
    }
    json = std::move(out);
  }
  EscapeJsonLineSeparators(json);
}

std::string QuoteJson(std::string_view text, bool escapeHtml) {
  // The third argument, false, leaves non-ASCII characters unescaped, so U+2028 and U+2029 are
  // still raw bytes for the passes below; the replace handler keeps invalid UTF-8 from throwing.
  std::string out = nlohmann::json(std::string(text))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (escapeHtml) {
    EscapeJsonHtml(out);
  } else {
    EscapeJsonLineSeparators(out);
  }
  return out;
}

Result<std::optional<std::string>> DecodeJsonStringOrNull(std::string_view json,
                                                          std::string_view what) {
  nlohmann::json value;
  try {
    // The whole text has to be one value, so empty input or trailing characters fail here too.
    value = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}: {}", what, e.what());
  }
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return Failf("{}: expected a JSON string or null, found {}", what, value.type_name());
  }
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace util
