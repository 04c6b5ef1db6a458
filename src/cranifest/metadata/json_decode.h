#pragma once

// Reading the sync service's JSON records with simdjson's on-demand API,
// straight into the records. Each record type has one table of the keys it
// reads and the fields they go to (`kFields`); one object reader serves them
// all: keys matched without regard to letter case, unknown keys validated and
// skipped, null leaving a field as it is, and errors that say what was wrong
// and where. Internal to the module.

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cranifest/metadata/checkpoint.h"
#include "util/read_file.h"

namespace metadata::detail {

namespace od = simdjson::ondemand;

// A whole input followed by the SIMDJSON_PADDING zero bytes that the parser
// may read past its end.
struct PaddedBuffer {
  std::string bytes;

  std::size_t size() const { return bytes.size() - simdjson::SIMDJSON_PADDING; }
};

inline PaddedBuffer CopyPadded(std::string_view text) {
  PaddedBuffer buf{std::string(text.size() + simdjson::SIMDJSON_PADDING, '\0')};
  text.copy(buf.bytes.data(), text.size());
  return buf;
}

// Takes `text` over and pads it: without a copy when it has room for the
// padding after its end.
inline PaddedBuffer TakePadded(std::string text) {
  text.append(simdjson::SIMDJSON_PADDING, '\0');
  return PaddedBuffer{std::move(text)};
}

// Reads the whole file; failures are system errors ("open <path>: ...").
inline util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path) {
  auto content = util::ReadFile(path, simdjson::SIMDJSON_PADDING);
  if (!content) return std::unexpected(content.error());
  content->append(simdjson::SIMDJSON_PADDING, '\0');
  return PaddedBuffer{std::move(*content)};
}

// The first problem met while decoding and where it lies (the path is
// collected innermost first while the readers return), and where unescaped
// texts are kept (Text fields borrow from it). The methods that record a
// problem return false, so that readers can `return ctx.Fail(...)`.
struct DecodeContext {
  std::string problem;
  std::vector<std::string> path;
  std::optional<std::size_t> offset;  // from the input's first byte
  TextArena* arena = nullptr;

  bool Fail(std::string message) {
    if (problem.empty()) problem = std::move(message);
    return false;
  }
  bool Fail(simdjson::error_code code) {
    if (code == simdjson::INCORRECT_TYPE) return Fail("value of the wrong kind");
    if (code == simdjson::NUMBER_ERROR || code == simdjson::NUMBER_OUT_OF_RANGE) {
      return Fail("invalid or out-of-range number");
    }
    if (code == simdjson::DEPTH_ERROR) return Fail("nesting too deep");
    return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  }
  bool Ok(simdjson::error_code code) { return !code || Fail(code); }
  // The key or index that the failing value lies under.
  bool In(std::string_view key) {
    path.emplace_back(key);
    return false;
  }
  bool At(std::size_t index) { return In(fmt::format("[{}]", index)); }
  void SetOffset(std::size_t at) { offset = offset.value_or(at); }
  // Where `doc`, read from `input`, stopped.
  void SetOffset(od::document& doc, const char* input) {
    const char* where = nullptr;
    if (!doc.current_location().get(where)) SetOffset(static_cast<std::size_t>(where - input));
  }
  // "<what>: <path>: <problem> (at byte N)".
  util::Error ToError(std::string_view what) const {
    std::string message(what);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      message += (it == path.rbegin() ? ": " : it->front() == '[' ? "" : ".") + *it;
    }
    message += ": " + (problem.empty() ? std::string("invalid JSON") : problem);
    if (offset) message += fmt::format(" (at byte {})", *offset);
    return util::Error(std::move(message));
  }
};

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw text of a number or string, without the white space after it.
inline std::string_view Token(od::value& v) {
  std::string_view s = v.raw_json_token();
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool IsJsonNumber(std::string_view s) {
  std::size_t i = s.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  auto next = [&](std::string_view chars) {
    return i < s.size() && chars.find(s[i]) != s.npos && ++i;
  };
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && s[i - whole] == '0')) return false;
  if (next(".") && digits() == 0) return false;
  if (next("eE") && (next("+-"), digits() == 0)) return false;
  return i == s.size();
}

inline std::string Shorten(std::string_view token) {
  return token.size() <= 40 ? std::string(token) : fmt::format("{}...", token.substr(0, 40));
}

// The name of a JSON kind, for messages ("a string", "an object", ...).
inline std::string_view KindName(od::json_type type) {
  static constexpr std::string_view kNames[] = {
      "an unknown value", "an array", "an object", "a number", "a string", "a boolean", "null"};
  const auto i = static_cast<std::size_t>(type);
  return kNames[i < std::size(kNames) ? i : 0];
}

inline bool KindOf(od::value& v, od::json_type& type, DecodeContext& ctx) {
  const auto e = v.type().get(type);
  return !e || (e == simdjson::INCORRECT_TYPE ? ctx.Fail("invalid JSON value") : ctx.Fail(e));
}

// Starts a value that must be of the kind `expected` (named `name` in the
// message) or null; `isNull` tells which, and a null is consumed.
inline bool Expect(od::value& v, od::json_type expected, std::string_view name, bool& isNull,
                   DecodeContext& ctx) {
  od::json_type type{};
  if (!KindOf(v, type, ctx)) return false;
  isNull = type == od::json_type::null;
  bool null = false;
  if (isNull) return (!v.is_null().get(null) && null) || ctx.Fail("invalid JSON: invalid literal");
  return type == expected || ctx.Fail(fmt::format("expected {}, found {}", name, KindName(type)));
}

inline bool AtDocumentEnd(od::document& doc, DecodeContext& ctx) {
  const char* where = nullptr;
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS ||
         ctx.Fail("unexpected content after the top-level value");
}

// Calls `fn(key, value)` for each field of an object / `fn(index, value)` for
// each element of an array, until one returns false. With `indexed`, a failing
// element adds its index to the path.
template <typename Fn>
bool ForEachField(od::object& obj, DecodeContext& ctx, Fn fn) {
  for (auto result : obj) {
    od::field field;
    std::string_view key;
    if (!ctx.Ok(std::move(result).get(field))) return false;
    // Keys are short: look for the closing quote a little way, and unescape
    // only keys that hold a backslash before it.
    const char* raw = field.key().raw();
    std::size_t n = 0;
    while (n < 64 && raw[n] != '\\' && raw[n] != '"') ++n;
    if (n < 64 && raw[n] == '"') {
      key = std::string_view(raw, n);
    } else if (!ctx.Ok(field.unescaped_key().get(key))) {
      return false;
    }
    if (!fn(key, field.value())) return false;
  }
  return true;
}

template <typename Fn>
bool ForEachElement(od::array& arr, bool indexed, DecodeContext& ctx, Fn fn) {
  std::size_t index = 0;
  for (auto element : arr) {
    od::value v;
    if (!ctx.Ok(element.get(v)) || !fn(index, v)) return indexed ? ctx.At(index) : false;
    ++index;
  }
  return true;
}

// Checks a value that no field takes, so that the whole input is validated.
inline bool SkipValue(od::value& v, DecodeContext& ctx, int depth = 0) {
  if (depth >= 512) return ctx.Fail("nesting too deep");
  od::json_type type{};
  if (!KindOf(v, type, ctx)) return false;
  auto skip = [&](auto&&, od::value& inner) { return SkipValue(inner, ctx, depth + 1); };
  od::object obj;
  od::array arr;
  std::string_view text;
  double d = 0;
  bool b = false;
  switch (type) {
    case od::json_type::object:
      return ctx.Ok(v.get_object().get(obj)) && ForEachField(obj, ctx, skip);
    case od::json_type::array:
      return ctx.Ok(v.get_array().get(arr)) && ForEachElement(arr, false, ctx, skip);
    case od::json_type::string:
      return ctx.Ok(v.get_string().get(text));
    case od::json_type::number:
      // Any number that JSON's grammar allows; the parser reads (and moves
      // past) those within the range of a double.
      text = Token(v);
      return !v.get_double().get(d) || IsJsonNumber(text) ||
             ctx.Fail(fmt::format("invalid number {}", Shorten(text)));
    case od::json_type::boolean:
      return !v.get_bool().get(b) || ctx.Fail("invalid JSON: invalid literal");
    case od::json_type::null:
      return Expect(v, od::json_type::null, "null", b, ctx);
  }
  return ctx.Fail("invalid JSON value");
}

// Readers of one value each, chosen by the type of the field. Null leaves the
// field as it is, except that it makes a time zero, an optional time or a
// shared record absent, a version absent and a list empty. Any other type is a
// record, read by its table.
//
// A string is handed to `take`, with whether it is the input's own bytes (it
// holds no escapes) rather than unescaped into the parser's buffer; null calls
// `null`.
template <typename Take, typename Null>
bool ReadString(od::value& v, std::string_view name, DecodeContext& ctx, Take take, Null null) {
  bool isNull = false;
  if (!Expect(v, od::json_type::string, name, isNull, ctx)) return false;
  if (isNull) return null(), true;
  const std::string_view token = Token(v);
  std::string_view text;
  od::raw_json_string raw;
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"' &&
      token.find('\\') == std::string_view::npos) {
    // The value is still passed over, as the parser checks what follows a
    // value only when it moves past it.
    if (v.get_raw_json_string().get(raw)) return ctx.Fail("invalid JSON value");
    return take(token.substr(1, token.size() - 2), true);
  }
  return ctx.Ok(v.get_string().get(text)) && take(text, false);
}

inline bool ReadValue(od::value& v, std::string& out, DecodeContext& ctx) {
  auto take = [&](std::string_view s, bool) { return out.assign(s), true; };
  return ReadString(v, "a string", ctx, take, [] {});
}

inline bool ReadValue(od::value& v, Text& out, DecodeContext& ctx) {
  auto take = [&](std::string_view s, bool borrowed) {
    out = borrowed ? Text::Borrow(s) : ctx.arena ? Text::Borrow(ctx.arena->Keep(s)) : Text(s);
    return true;
  };
  return ReadString(v, "a string", ctx, take, [] {});
}

inline bool ReadValue(od::value& v, std::optional<Time>& out, DecodeContext& ctx) {
  auto take = [&](std::string_view s, bool) {
    auto parsed = ParseRFC3339(s);
    return parsed ? (out = *parsed, true) : ctx.Fail(parsed.error().Message());
  };
  return ReadString(v, "a time string", ctx, take, [&] { out.reset(); });
}

inline bool ReadValue(od::value& v, Time& out, DecodeContext& ctx) {
  std::optional<Time> t;
  return ReadValue(v, t, ctx) && (out = t.value_or(Time()), true);
}

inline bool ReadValue(od::value& v, version::Version& out, DecodeContext& ctx) {
  auto take = [&](std::string_view s, bool) { return out.DecodeText(std::string(s)), true; };
  return ReadString(v, "a version string or null", ctx, take, [&] { out.DecodeNull(); });
}

inline bool ReadValue(od::value& v, bool& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::boolean, "true or false", isNull, ctx)) return false;
  return isNull || !v.get_bool().get(out) || ctx.Fail("invalid JSON: invalid literal");
}

// An integer within the range of T; null and failures leave `out` as it is.
template <std::integral T>
bool ReadValue(od::value& v, T& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::number, "a number", isNull, ctx)) return false;
  if (isNull) return true;
  using L = std::numeric_limits<T>;
  const std::string_view token = Token(v);
  std::int64_t n = 0;
  const bool read = !v.get_int64().get(n);
  if (read && n >= L::min() && n <= L::max()) return out = static_cast<T>(n), true;
  const std::string shown = Shorten(token);
  if (!read && !IsJsonNumber(token)) return ctx.Fail(fmt::format("invalid number {}", shown));
  if (!read && token.find_first_of(".eE") != token.npos) {
    return ctx.Fail(fmt::format("number {} is not an integer", shown));
  }
  return ctx.Fail(fmt::format("number {} does not fit {} {}-bit integer", shown,
                              L::is_signed ? "a signed" : "an unsigned", L::digits + L::is_signed));
}

template <typename T>
bool ReadValue(od::value& v, std::vector<T>& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::array, "an array", isNull, ctx)) return false;
  out.clear();
  if (isNull) return true;
  od::array arr;
  std::size_t count = 0;
  if (!ctx.Ok(v.get_array().get(arr)) || !ctx.Ok(arr.count_elements().get(count))) return false;
  out.reserve(count);
  return ForEachElement(arr, true, ctx, [&](std::size_t, od::value& element) {
    return ReadValue(element, out.emplace_back(), ctx);
  });
}

template <typename T>
bool ReadValue(od::value& v, std::shared_ptr<T>& out, DecodeContext& ctx) {
  auto record = std::make_shared<T>();
  bool isNull = false;
  if (!Expect(v, od::json_type::object, "an object", isNull, ctx)) return false;
  out = isNull ? nullptr : record;
  return isNull || ReadValue(v, *record, ctx);
}

// One key of a record (in lower case) and how its value is read.
template <typename Record>
struct Field {
  std::string_view key;
  bool (*read)(od::value&, Record&, DecodeContext&);
};

template <typename Record, typename T>
Record RecordOf(T Record::*);

// The key `key` read into the field `Member` by the reader of its type.
template <auto Member, typename Record = decltype(RecordOf(Member))>
constexpr Field<Record> Key(std::string_view key) {
  return {key,
          [](od::value& v, Record& r, DecodeContext& ctx) { return ReadValue(v, r.*Member, ctx); }};
}

// The table of a record type: which keys it reads and where they go. A key
// is found without regard to ASCII letter case, by open addressing on its
// length and first and last letters.
template <typename Record>
class Fields {
 public:
  Fields(std::initializer_list<Field<Record>> fields) : fields_(fields) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      std::size_t slot = Hash(fields_[i].key);
      while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<std::uint8_t>(i + 1);
    }
  }

  // The position of `key` in the table, or -1.
  int Find(std::string_view key) const {
    if (key.empty()) return -1;
    for (std::size_t slot = Hash(key); slots_[slot] != 0; slot = (slot + 1) % kSlots) {
      const std::string_view candidate = fields_[slots_[slot] - 1].key;
      if (candidate.size() == key.size() &&
          std::equal(key.begin(), key.end(), candidate.begin(),
                     [](char a, char b) { return LowerAscii(a) == b; })) {
        return slots_[slot] - 1;
      }
    }
    return -1;
  }

  // Reads the value of `key` into its field; the value of a key that no
  // field has is validated and skipped.
  bool Read(std::string_view key, od::value& v, Record& r, DecodeContext& ctx) const {
    const int i = Find(key);
    return i < 0 ? SkipValue(v, ctx) : fields_[static_cast<std::size_t>(i)].read(v, r, ctx);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t Hash(std::string_view key) {
    const auto first = static_cast<unsigned char>(LowerAscii(key.front()));
    return (key.size() * 31 + first * 7 + static_cast<unsigned char>(LowerAscii(key.back()))) %
           kSlots;
  }

  std::vector<Field<Record>> fields_;
  std::uint8_t slots_[kSlots] = {};  // a position in fields_ plus 1; 0 when free
};

// The table of each record type, defined beside the record's decoder.
template <typename Record>
extern const Fields<Record> kFields;

template <typename Record>
bool ReadValue(od::value& v, Record& out, DecodeContext& ctx) {
  bool isNull = false;
  od::object obj;
  if (!Expect(v, od::json_type::object, "an object", isNull, ctx)) return false;
  if (isNull) return true;
  if (!ctx.Ok(v.get_object().get(obj))) return false;
  return ForEachField(obj, ctx, [&](std::string_view key, od::value& fv) {
    return kFields<Record>.Read(key, fv, out, ctx) || ctx.In(key);
  });
}

// Decodes a whole document whose top level must be of the kind `expected`
// (an object or an array) or null (which gives an empty record). Errors
// start with `what`.
template <typename Record>
util::Result<Record> DecodeDocument(const PaddedBuffer& buf, std::string_view what,
                                    od::json_type expected) {
  DecodeContext ctx;
  Record record{};
  od::parser parser;
  od::document doc;
  od::value v;
  od::json_type type{};
  bool isNull = false;
  bool ok = false;
  if (auto e = parser.iterate(buf.bytes.data(), buf.size(), buf.bytes.size()).get(doc); e) {
    ctx.Fail(e);
  } else if (doc.type().get(type)) {
    ctx.Fail("invalid JSON value");
  } else if (type == od::json_type::null) {
    ok = (!doc.is_null().get(isNull) && isNull) || ctx.Fail("invalid JSON value");
    ok = ok && AtDocumentEnd(doc, ctx);
  } else if (type != expected) {
    ctx.Fail(fmt::format("expected {}, found {}", KindName(expected), KindName(type)));
  } else if (ctx.Ok(doc.get_value().get(v)) &&
             !(ok = ReadValue(v, record, ctx) && AtDocumentEnd(doc, ctx))) {
    ctx.SetOffset(doc, buf.bytes.data());
  }
  if (!ok) return std::unexpected(ctx.ToError(what));
  return record;
}

// Decodes a checkpoint file already in memory; the checkpoint keeps `buf`.
// With `each`, the actions are handed to it instead of kept.
util::Result<Checkpoint> DecodeCheckpointBuffer(PaddedBuffer buf, const ActionSink* each = nullptr);

}  // namespace metadata::detail
