#pragma once

// Reading the sync service's JSON records with simdjson's on-demand API,
// straight into the records: keys matched without regard to letter case,
// unknown keys validated and skipped, null leaving a field as it is, and
// errors that say what was wrong and where. Internal to the module.

#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cranifest/metadata/padded_file.h"
#include "cranifest/metadata/text.h"
#include "cranifest/metadata/time.h"
#include "cranifest/version/version.h"
#include "util/error.h"

namespace metadata::detail {

namespace od = simdjson::ondemand;

// The first problem met while decoding, and where: the path is collected
// innermost first while the decoders return.
class DecodeError {
 public:
  // Records a problem; returns false so that decoders can `return Fail(...)`.
  bool Fail(std::string problem);
  bool Fail(simdjson::error_code code);
  // Adds the key or index the failing value lies under; returns false.
  bool In(std::string_view key);
  bool At(std::size_t index);
  // Where in the input the problem lies (offset from its first byte).
  void SetOffset(std::size_t offset) {
    if (!offset_) offset_ = offset;
  }

  // "<what>: <path>: <problem> (at byte N)".
  util::Error ToError(std::string_view what) const;

 private:
  std::string problem_;
  std::vector<std::string> path_;
  std::optional<std::size_t> offset_;
};

// Everything a decoder needs beside the value: where texts are kept and the
// error collected so far.
struct DecodeContext {
  DecodeError error;
  TextArena* arena = nullptr;  // keeps unescaped texts; Text fields borrow from it
};

// Finds keys without regard to ASCII letter case: the index of a key in the
// list the table was made with, or -1.
class KeyTable {
 public:
  KeyTable(std::initializer_list<std::string_view> keys);
  int Find(std::string_view key) const;

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t Hash(std::string_view key);
  std::vector<std::string_view> keys_;
  std::size_t maxLength_ = 0;
  std::int16_t slots_[kSlots];
};

// The name of a JSON kind, for messages ("a string", "an object", ...).
std::string_view KindName(od::json_type type);

// The text of an object field's key, unescaped when it holds escapes.
bool FieldKey(od::field& field, std::string_view& key, DecodeContext& ctx);

// Readers of one value each. Null leaves `out` unchanged (or makes optional
// and shared values absent) and is no error; a value of another kind is.
bool ReadString(od::value& v, std::string& out, DecodeContext& ctx);
bool ReadText(od::value& v, Text& out, DecodeContext& ctx);
bool ReadBool(od::value& v, bool& out, DecodeContext& ctx);
bool ReadInt(od::value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
             std::string_view typeName, DecodeContext& ctx);
template <typename T>
bool ReadInteger(od::value& v, T& out, std::string_view typeName, DecodeContext& ctx) {
  std::int64_t n = out;
  if (!ReadInt(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName, ctx)) {
    return false;
  }
  out = static_cast<T>(n);
  return true;
}
// A time; null gives the zero time.
bool ReadTime(od::value& v, Time& out, DecodeContext& ctx);
// An optional time; null makes it absent.
bool ReadOptionalTime(od::value& v, std::optional<Time>& out, DecodeContext& ctx);
bool ReadVersion(od::value& v, version::Version& out, DecodeContext& ctx);

// Checks that `v` is an object / an array, or null (`isNull` set).
bool StartObject(od::value& v, od::object& obj, bool& isNull, DecodeContext& ctx);
bool StartArray(od::value& v, od::array& arr, bool& isNull, DecodeContext& ctx);

// Validates a value that no field takes, so that the whole input is checked.
bool SkipValue(od::value& v, DecodeContext& ctx, int depth = 0);

// Reads a list whose elements `readElement(od::value&, T&, ctx)` decodes;
// null makes the list empty.
template <typename T, typename ReadElement>
bool ReadList(od::value& v, std::vector<T>& out, DecodeContext& ctx, ReadElement readElement) {
  od::array arr;
  bool isNull = false;
  if (!StartArray(v, arr, isNull, ctx)) return false;
  out.clear();
  if (isNull) return true;
  std::size_t count = 0;
  if (auto e = arr.count_elements().get(count); e) return ctx.error.Fail(e);
  out.reserve(count);
  std::size_t index = 0;
  for (auto element : arr) {
    od::value ev;
    if (auto e = element.get(ev); e) {
      ctx.error.Fail(e);
      return ctx.error.At(index);
    }
    out.emplace_back();
    if (!readElement(ev, out.back(), ctx)) return ctx.error.At(index);
    ++index;
  }
  return true;
}

// A token of the input, shortened for a message.
std::string Shorten(std::string_view token);

// Checks that nothing but white space follows the document's value.
bool AtDocumentEnd(od::document& doc, DecodeContext& ctx);

// Decodes a whole (small) document whose top level must be of the kind
// `expected` (an object or an array) or null (which gives an empty record);
// `readTop(od::value&, Record&, DecodeContext&)` reads it. Errors start with
// `what`.
template <typename Record, typename ReadTop>
util::Result<Record> DecodeDocument(const PaddedBuffer& buf, std::string_view what,
                                    od::json_type expected, ReadTop readTop) {
  DecodeContext ctx;
  Record record{};
  od::parser parser;
  od::document doc;
  auto fail = [&](const char* where) {
    if (where != nullptr) ctx.error.SetOffset(static_cast<std::size_t>(where - buf.data.get()));
    return std::unexpected(ctx.error.ToError(what));
  };
  if (auto e = parser.iterate(simdjson::padded_string_view(buf.data.get(), buf.size, buf.capacity))
                   .get(doc);
      e) {
    ctx.error.Fail(e);
    return fail(nullptr);
  }
  od::json_type type;
  if (auto e = doc.type().get(type); e) {
    ctx.error.Fail("invalid JSON value");
    return fail(nullptr);
  }
  if (type == od::json_type::null) {
    bool isNull = false;
    if (auto e = doc.is_null().get(isNull); e || !isNull) {
      ctx.error.Fail("invalid JSON value");
      return fail(nullptr);
    }
    if (!AtDocumentEnd(doc, ctx)) return fail(nullptr);
    return record;
  }
  if (type != expected) {
    ctx.error.Fail(fmt::format("expected {}, found {}", KindName(expected), KindName(type)));
    return fail(nullptr);
  }
  od::value v;
  if (auto e = doc.get_value().get(v); e) {
    ctx.error.Fail(e);
    return fail(nullptr);
  }
  if (!readTop(v, record, ctx) || !AtDocumentEnd(doc, ctx)) {
    const char* where = nullptr;
    if (doc.current_location().get(where)) where = nullptr;
    return fail(where);
  }
  return record;
}

// The maximum nesting of the values this module reads.
inline constexpr int kMaxDepth = 512;

}  // namespace metadata::detail
