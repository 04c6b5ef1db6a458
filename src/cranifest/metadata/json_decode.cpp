/*
 * Turns the values that simdjson's forward-only parser meets into strings, times, versions,
 * booleans and integers, and words the error when one doesn't fit. A typed reader has Expect check
 * the kind and consume a null, then consumes any other value itself, in document order. A false
 * result means that the problem is already recorded in ctx.error, so callers just stop and add
 * their key or index on the way out. String views point into the padded input or the parser's
 * buffer and hold only as long as those do.
 */
#include "cranifest/metadata/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/read_file.h"

namespace metadata::detail {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  // Both helpers move this position. For -0.5e+3 it is 1 after the sign, 2 after the zero, 4 after
  // the fraction and 7 after the exponent, which equals the size, so the text passes.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  auto skip = [&](std::string_view chars) {
    if (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
    return i;
  };
  skip("-");
  // A leading zero ends the whole part: 012 stops with i at 1, and the size test at the end
  // rejects it.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  // The comma operators step over the letter and an optional sign, then demand a digit, so 1e and
  // 1e+ fail. The result of skip is dropped because the sign may be absent.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E') && (++i, skip("+-"), !digits())) return false;
  return i == s.size();
}

// A token of the input, shortened for a message.
std::string Shorten(std::string_view token) {
  if (token.size() <= 40) return std::string(token);
  return fmt::format("{}...", token.substr(0, 40));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// The content of a string value (or null, `isNull`), named `name` in the
// message for another kind. Borrowed from the input when it has no escapes
// (`borrowed`); otherwise unescaped into the parser's buffer.
struct StringToken {
  bool isNull = false;
  bool borrowed = false;
  std::string_view text;
};

// On success with isNull false, the value has been consumed and out.text holds the characters
// between the quotes. Unescaped text lies in the parser's buffer, so a caller that keeps it longer
// must copy it.
bool ReadString(od::value& v, std::string_view name, StringToken& out, DecodeContext& ctx) {
  if (!Expect(v, od::json_type::string, name, out.isNull, ctx)) return false;
  if (out.isNull) return true;
  // The raw token can carry the white space after the value, which would hide the closing quote.
  // It has to be taken before the value is consumed.
  const std::string_view token = TrimRight(v.raw_json_token());
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    out.text = token.substr(1, token.size() - 2);
    out.borrowed = std::memchr(out.text.data(), '\\', out.text.size()) == nullptr;
    // The value is still passed over, as the parser checks what follows a
    // value only when it moves past it.
    od::raw_json_string raw;
    if (out.borrowed)
      return !v.get_raw_json_string().get(raw) || ctx.error.Fail("invalid JSON value");
  }
  // Reached for strings with a backslash and for tokens without both quotes. The parser unescapes
  // the former and reports what is wrong with the latter, replacing the slice set above.
  if (auto e = v.get_string().get(out.text); e) return ctx.error.Fail(e);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input and errors.

PaddedBuffer CopyPadded(std::string_view text) {
  PaddedBuffer buf;
  // Reserving for text and padding together avoids a second allocation when the zeros are
  // appended.
  buf.bytes.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  buf.bytes.assign(text);
  buf.size = text.size();
  buf.bytes.append(simdjson::SIMDJSON_PADDING, '\0');
  return buf;
}

util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path) {
  auto content = util::ReadFile(path, simdjson::SIMDJSON_PADDING);
  if (!content) return std::unexpected(content.error());
  PaddedBuffer buf{std::move(*content), 0};
  // Taken before the padding is appended, so that size counts the file's own bytes alone.
  buf.size = buf.bytes.size();
  buf.bytes.append(simdjson::SIMDJSON_PADDING, '\0');
  return buf;
}

bool DecodeError::Fail(std::string problem) {
  // The first problem wins: callers may fail again while returning, and the innermost message is
  // the one kept.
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
  // The brackets also mark the entry as an index, which ToError tells by the first character.
  path_.push_back(fmt::format("[{}]", index));
  return false;
}

util::Error DecodeError::ToError(std::string_view what) const {
  std::string message(what);
  // The path was collected innermost first, so it is walked backwards. Entries version, [2],
  // actions print as ": actions[2].version", with a dot before keys but none before an index.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    message += (it == path_.rbegin() ? ": " : it->front() == '[' ? "" : ".") + *it;
  }
  message += ": " + (problem_.empty() ? std::string("invalid JSON") : problem_);
  if (offset_) message += fmt::format(" (at byte {})", *offset_);
  return util::Error(std::move(message));
}

std::string_view KindName(od::json_type type) {
  static constexpr std::string_view kNames[] = {
      "an unknown value", "an array", "an object", "a number", "a string", "a boolean", "null"};
  const auto i = static_cast<std::size_t>(type);
  // The names stand in the order of json_type's values; a value past the table falls back to the
  // first name.
  return kNames[i < std::size(kNames) ? i : 0];
}

// ---------------------------------------------------------------------------
// Keys.

KeyTable::KeyTable(std::vector<std::string_view> keys) : keys_(std::move(keys)) {
  // A slot holds a position in keys_, or -1 when free. Keys must be non-empty and in lower case,
  // and at least one slot must stay free, since the probing loops stop only at a free slot or a
  // match.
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
  // For id the sum is 2 * 31 + 105 * 7 + 100 = 897 before the remainder, and ID gives the same.
  // Keys that agree in length and both end letters collide and are told apart by probing.
  return (key.size() * 31 + first * 7 + last) % kSlots;
}

int KeyTable::Find(std::string_view key) const {
  // The empty test must come before Hash, which reads the first and last characters. The length
  // test spares the lookup for keys longer than any in the table.
  if (key.empty() || key.size() > maxLength_) return -1;
  for (std::size_t slot = Hash(key); slots_[slot] >= 0; slot = (slot + 1) % kSlots) {
    const std::string_view candidate = keys_[static_cast<std::size_t>(slots_[slot])];
    // Only the looked-up key is lowered, so a table key with a capital letter would never match.
    if (candidate.size() == key.size() &&
        std::equal(key.begin(), key.end(), candidate.begin(),
                   [](char a, char b) { return LowerAscii(a) == b; })) {
      return slots_[slot];
    }
  }
  return -1;
}

bool FieldKey(od::field& field, std::string_view& key, DecodeContext& ctx) {
  // Keys are short: look for the closing quote a little way, and unescape only
  // keys that hold a backslash before it.
  const char* raw = field.key().raw();
  for (std::size_t i = 0; i < 64 && raw[i] != '\\'; ++i) {
    if (raw[i] == '"') {
      key = std::string_view(raw, i);
      return true;
    }
  }
  // Keys of 64 bytes or more also come here, even without a backslash, because the scan gave up
  // before their closing quote.
  if (auto e = field.unescaped_key().get(key); e) return ctx.error.Fail(e);
  return true;
}

// ---------------------------------------------------------------------------
// Values.

bool KindOf(od::value& v, od::json_type& type, DecodeContext& ctx) {
  if (auto e = v.type().get(type); e) {
    // No kind was asked for here, so INCORRECT_TYPE means that the text starts no JSON value, and
    // the usual wording about a wrong kind would mislead.
    return e == simdjson::INCORRECT_TYPE ? ctx.error.Fail("invalid JSON value") : ctx.error.Fail(e);
  }
  return true;
}

bool Expect(od::value& v, od::json_type expected, std::string_view name, bool& isNull,
            DecodeContext& ctx) {
  od::json_type type{};
  if (!KindOf(v, type, ctx)) return false;
  isNull = type == od::json_type::null;
  if (isNull) {
    bool null = false;
    // The kind is judged from the first character alone, so a misspelt literal can look like null.
    // This call checks the whole word and moves past it; values of other kinds are left for the
    // caller to consume.
    if (auto e = v.is_null().get(null); e || !null) {
      return ctx.error.Fail("invalid JSON: invalid literal");
    }
    return true;
  }
  if (type != expected) {
    return ctx.error.Fail(fmt::format("expected {}, found {}", name, KindName(type)));
  }
  return true;
}

bool ReadValue(od::value& v, std::string& out, DecodeContext& ctx) {
  StringToken s;
  if (!ReadString(v, "a string", s, ctx)) return false;
  // Copied, as the view may point into the parser's buffer.
  if (!s.isNull) out.assign(s.text);
  return true;
}

bool ReadValue(od::value& v, Text& out, DecodeContext& ctx) {
  StringToken s;
  if (!ReadString(v, "a string", s, ctx)) return false;
  if (s.isNull) return true;
  if (s.borrowed) {
    out = Text::Borrow(s.text);
  } else if (ctx.arena != nullptr) {
    // Unescaped text is moved to the arena first, because the parser's buffer doesn't last as long
    // as the decoded record may.
    out = Text::Borrow(ctx.arena->Keep(s.text));
  } else {
    out = Text(s.text);
  }
  return true;
}

bool ReadValue(od::value& v, bool& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::boolean, "true or false", isNull, ctx)) return false;
  if (!isNull && v.get_bool().get(out)) return ctx.error.Fail("invalid JSON: invalid literal");
  return true;
}

bool ReadInteger(od::value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                 DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::number, "a number", isNull, ctx)) return false;
  if (isNull) return true;
  // Kept for the messages, and taken first because reading the number can move the parser past it.
  const std::string_view token = TrimRight(v.raw_json_token());
  std::int64_t n = 0;
  const bool read = !v.get_int64().get(n);
  if (read && n >= lo && n <= hi) {
    out = n;
    return true;
  }
  // The causes are sorted out in order: 007 breaks the grammar, 1.5 and 1e3 are numbers but not
  // written as integers, and whatever is left is out of range.
  if (!read && !IsJsonNumber(token)) {
    return ctx.error.Fail(fmt::format("invalid number {}", Shorten(token)));
  }
  if (!read && token.find_first_of(".eE") != std::string_view::npos) {
    return ctx.error.Fail(fmt::format("number {} is not an integer", Shorten(token)));
  }
  // The width is worked out from the limits: -128 to 127 gives 7 + 1 = 8 bits signed, 0 to 255
  // gives 8 unsigned. This holds when lo and hi are the full range of an integer type.
  const int bits = std::bit_width(static_cast<std::uint64_t>(hi)) + (lo < 0 ? 1 : 0);
  return ctx.error.Fail(fmt::format("number {} does not fit {} {}-bit integer", Shorten(token),
                                    lo < 0 ? "a signed" : "an unsigned", bits));
}

bool ReadValue(od::value& v, Time& out, DecodeContext& ctx) {
  std::optional<Time> t;
  if (!ReadValue(v, t, ctx)) return false;
  // A null becomes the zero time here, while a failure returns earlier and leaves out untouched.
  out = t.value_or(Time());
  return true;
}

bool ReadValue(od::value& v, std::optional<Time>& out, DecodeContext& ctx) {
  StringToken s;
  if (!ReadString(v, "a time string", s, ctx)) return false;
  if (s.isNull) {
    out.reset();
    return true;
  }
  auto parsed = ParseRFC3339(s.text);
  if (!parsed) return ctx.error.Fail(parsed.error().Message());
  out = *parsed;
  return true;
}

bool ReadValue(od::value& v, version::Version& out, DecodeContext& ctx) {
  StringToken s;
  if (!ReadString(v, "a version string or null", s, ctx)) return false;
  if (s.isNull) {
    out.DecodeNull();
  } else {
    out.DecodeText(std::string(s.text));
  }
  return true;
}

bool AtDocumentEnd(od::document& doc, DecodeContext& ctx) {
  const char* where = nullptr;
  // Meaningful only once the top-level value has been consumed. Running out of input is the
  // success case; a remaining token or another error counts as trailing content.
  if (doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS) return true;
  return ctx.error.Fail("unexpected content after the top-level value");
}

bool SkipValue(od::value& v, DecodeContext& ctx, int depth) {
  // Each level of nesting is a level of recursion, so this bounds the stack. Counting from 0, 512
  // nested arrays pass, but a value inside the innermost one is at depth 512 and fails.
  if (depth >= 512) return ctx.error.Fail("nesting too deep");
  od::json_type type{};
  if (!KindOf(v, type, ctx)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj); e) return ctx.error.Fail(e);
      return ForEachField(
          obj, ctx, [&](std::string_view, od::value& fv) { return SkipValue(fv, ctx, depth + 1); });
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr); e) return ctx.error.Fail(e);
      // With false, no index joins the path, so an error inside a skipped value is located by the
      // keys and indexes around that value.
      return ForEachElement(arr, false, ctx, [&](std::size_t, od::value& ev) {
        return SkipValue(ev, ctx, depth + 1);
      });
    }
    case od::json_type::string: {
      std::string_view s;
      // Unescaping the text is what finds bad escapes; the result is dropped.
      if (auto e = v.get_string().get(s); e) return ctx.error.Fail(e);
      return true;
    }
    case od::json_type::number: {
      // Any number that JSON's grammar allows; the parser reads (and moves
      // past) those within the range of a double.
      const std::string_view token = TrimRight(v.raw_json_token());
      double d = 0;
      // A number such as 1e999 is too large for a double but fits the grammar, so the second test
      // accepts it.
      return !v.get_double().get(d) || IsJsonNumber(token) ||
             ctx.error.Fail(fmt::format("invalid number {}", Shorten(token)));
    }
    case od::json_type::boolean: {
      bool b = false;
      return !v.get_bool().get(b) || ctx.error.Fail("invalid JSON: invalid literal");
    }
    case od::json_type::null: {
      bool isNull = false;
      return Expect(v, od::json_type::null, "null", isNull, ctx);
    }
  }
  return ctx.error.Fail("invalid JSON value");
}

}  // namespace metadata::detail
