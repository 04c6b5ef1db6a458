#include "cranifest/metadata/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace metadata::detail {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool WrongKind(std::string_view expected, od::json_type found, DecodeContext& ctx) {
  return ctx.error.Fail(fmt::format("expected {}, found {}", expected, KindName(found)));
}

// The kind of `v`; false (with the error) when it cannot be told.
bool KindOf(od::value& v, od::json_type& type, DecodeContext& ctx) {
  if (auto e = v.type().get(type); e) {
    if (e == simdjson::INCORRECT_TYPE) return ctx.error.Fail("invalid JSON value");
    return ctx.error.Fail(e);
  }
  return true;
}

bool ConsumeNull(od::value& v, DecodeContext& ctx) {
  bool isNull = false;
  if (auto e = v.is_null().get(isNull); e || !isNull)
    return ctx.error.Fail("invalid JSON: invalid literal");
  return true;
}

// The content of a string value without its quotes, borrowed from the input
// when it has no escapes; otherwise unescaped into the parser's buffer.
bool StringContent(od::value& v, std::string_view& out, bool& borrowed, DecodeContext& ctx) {
  const std::string_view token = TrimRight(v.raw_json_token());
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    const std::string_view content = token.substr(1, token.size() - 2);
    if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
      out = content;
      borrowed = true;
      return true;
    }
  }
  borrowed = false;
  if (auto e = v.get_string().get(out); e) return ctx.error.Fail(e);
  return true;
}

}  // namespace

bool DecodeError::Fail(std::string problem) {
  if (problem_.empty()) problem_ = std::move(problem);
  return false;
}

bool DecodeError::Fail(simdjson::error_code code) {
  switch (code) {
    case simdjson::INCORRECT_TYPE:
      return Fail("value of the wrong kind");
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return Fail("invalid or out-of-range number");
    case simdjson::DEPTH_ERROR:
      return Fail("nesting too deep");
    default:
      return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
}

bool DecodeError::In(std::string_view key) {
  path_.emplace_back(key);
  return false;
}

bool DecodeError::At(std::size_t index) {
  path_.push_back(fmt::format("[{}]", index));
  return false;
}

util::Error DecodeError::ToError(std::string_view what) const {
  std::string path;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!path.empty() && it->front() != '[') path += '.';
    path += *it;
  }
  std::string message(what);
  if (!path.empty()) message += ": " + path;
  message += ": " + (problem_.empty() ? std::string("invalid JSON") : problem_);
  if (offset_) message += fmt::format(" (at byte {})", *offset_);
  return util::Error(std::move(message));
}

std::string_view KindName(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  return "an unknown value";
}

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

}  // namespace

KeyTable::KeyTable(std::initializer_list<std::string_view> keys) : keys_(keys) {
  std::fill(std::begin(slots_), std::end(slots_), std::int16_t{-1});
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    maxLength_ = std::max(maxLength_, keys_[i].size());
    std::size_t slot = Hash(keys_[i]);
    while (slots_[slot] >= 0) slot = (slot + 1) % kSlots;
    slots_[slot] = static_cast<std::int16_t>(i);
  }
}

// From the length and the first and last letters, without regard to case.
std::size_t KeyTable::Hash(std::string_view key) {
  const auto first = static_cast<unsigned char>(LowerAscii(key.front()));
  const auto last = static_cast<unsigned char>(LowerAscii(key.back()));
  return (key.size() * 31 + first * 7 + last) % kSlots;
}

int KeyTable::Find(std::string_view key) const {
  if (key.empty() || key.size() > maxLength_) return -1;
  for (std::size_t slot = Hash(key); slots_[slot] >= 0; slot = (slot + 1) % kSlots) {
    const std::string_view candidate = keys_[slots_[slot]];
    if (candidate.size() != key.size()) continue;
    std::size_t i = 0;
    while (i < key.size() && LowerAscii(key[i]) == candidate[i]) ++i;
    if (i == key.size()) return slots_[slot];
  }
  return -1;
}

std::string Shorten(std::string_view token) {
  if (token.size() <= 40) return std::string(token);
  return fmt::format("{}...", token.substr(0, 40));
}

bool FieldKey(od::field& field, std::string_view& key, DecodeContext& ctx) {
  // Keys are short: look for the closing quote a little way, and unescape only
  // keys that hold a backslash before it.
  const char* raw = field.key().raw();
  for (std::size_t i = 0; i < 64; ++i) {
    if (raw[i] == '"') {
      key = std::string_view(raw, i);
      return true;
    }
    if (raw[i] == '\\') break;
  }
  if (auto e = field.unescaped_key().get(key); e) return ctx.error.Fail(e);
  return true;
}

bool ReadString(od::value& v, std::string& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) return ConsumeNull(v, ctx);
  if (type != od::json_type::string) return WrongKind("a string", type, ctx);
  std::string_view s;
  bool borrowed = false;
  if (!StringContent(v, s, borrowed, ctx)) return false;
  out.assign(s);
  return true;
}

bool ReadText(od::value& v, Text& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) return ConsumeNull(v, ctx);
  if (type != od::json_type::string) return WrongKind("a string", type, ctx);
  std::string_view s;
  bool borrowed = false;
  if (!StringContent(v, s, borrowed, ctx)) return false;
  if (borrowed) {
    out = Text::Borrow(s);
  } else if (ctx.arena != nullptr) {
    out = Text::Borrow(ctx.arena->Keep(s));
  } else {
    out = Text(s);
  }
  return true;
}

bool ReadBool(od::value& v, bool& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) return ConsumeNull(v, ctx);
  if (type != od::json_type::boolean) return WrongKind("true or false", type, ctx);
  if (auto e = v.get_bool().get(out); e) return ctx.error.Fail("invalid JSON: invalid literal");
  return true;
}

bool ReadInt(od::value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
             std::string_view typeName, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) return ConsumeNull(v, ctx);
  if (type != od::json_type::number) return WrongKind("a number", type, ctx);
  const std::string_view token = TrimRight(v.raw_json_token());
  std::int64_t n = 0;
  if (auto e = v.get_int64().get(n); e) {
    if (!IsJsonNumber(token))
      return ctx.error.Fail(fmt::format("invalid number {}", Shorten(token)));
    if (token.find_first_of(".eE") != std::string_view::npos) {
      return ctx.error.Fail(fmt::format("number {} is not an integer", Shorten(token)));
    }
    return ctx.error.Fail(fmt::format("number {} does not fit {}", Shorten(token), typeName));
  }
  if (n < lo || n > hi) {
    return ctx.error.Fail(fmt::format("number {} does not fit {}", Shorten(token), typeName));
  }
  out = n;
  return true;
}

bool ReadTime(od::value& v, Time& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) {
    out = Time();
    return ConsumeNull(v, ctx);
  }
  if (type != od::json_type::string) return WrongKind("a time string", type, ctx);
  std::string_view s;
  bool borrowed = false;
  if (!StringContent(v, s, borrowed, ctx)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return ctx.error.Fail(t.error().Message());
  out = *t;
  return true;
}

bool ReadOptionalTime(od::value& v, std::optional<Time>& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) {
    out.reset();
    return ConsumeNull(v, ctx);
  }
  Time t;
  if (!ReadTime(v, t, ctx)) return false;
  out = t;
  return true;
}

bool ReadVersion(od::value& v, version::Version& out, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  if (type == od::json_type::null) {
    out.DecodeNull();
    return ConsumeNull(v, ctx);
  }
  if (type != od::json_type::string) return WrongKind("a version string or null", type, ctx);
  std::string_view s;
  bool borrowed = false;
  if (!StringContent(v, s, borrowed, ctx)) return false;
  out.DecodeText(std::string(s));
  return true;
}

bool StartObject(od::value& v, od::object& obj, bool& isNull, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  isNull = type == od::json_type::null;
  if (isNull) return ConsumeNull(v, ctx);
  if (type != od::json_type::object) return WrongKind("an object", type, ctx);
  if (auto e = v.get_object().get(obj); e) return ctx.error.Fail(e);
  return true;
}

bool StartArray(od::value& v, od::array& arr, bool& isNull, DecodeContext& ctx) {
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  isNull = type == od::json_type::null;
  if (isNull) return ConsumeNull(v, ctx);
  if (type != od::json_type::array) return WrongKind("an array", type, ctx);
  if (auto e = v.get_array().get(arr); e) return ctx.error.Fail(e);
  return true;
}

bool AtDocumentEnd(od::document& doc, DecodeContext& ctx) {
  const char* where = nullptr;
  if (doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS) return true;
  return ctx.error.Fail("unexpected content after the top-level value");
}

bool SkipValue(od::value& v, DecodeContext& ctx, int depth) {
  if (depth >= kMaxDepth) return ctx.error.Fail("nesting too deep");
  od::json_type type;
  if (!KindOf(v, type, ctx)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj); e) return ctx.error.Fail(e);
      for (auto fieldResult : obj) {
        od::field field;
        if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
        std::string_view key;
        if (!FieldKey(field, key, ctx)) return false;
        if (!SkipValue(field.value(), ctx, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr); e) return ctx.error.Fail(e);
      for (auto element : arr) {
        od::value ev;
        if (auto e = element.get(ev); e) return ctx.error.Fail(e);
        if (!SkipValue(ev, ctx, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s); e) return ctx.error.Fail(e);
      return true;
    }
    case od::json_type::number: {
      const std::string_view token = TrimRight(v.raw_json_token());
      if (!IsJsonNumber(token))
        return ctx.error.Fail(fmt::format("invalid number {}", Shorten(token)));
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b); e) return ctx.error.Fail("invalid JSON: invalid literal");
      return true;
    }
    case od::json_type::null:
      return ConsumeNull(v, ctx);
  }
  return ctx.error.Fail("invalid JSON value");
}

}  // namespace metadata::detail
