#pragma once

// Reading the sync service's JSON records with simdjson's on-demand API,
// straight into the records. Each record type has one table of the keys it
// reads and the fields they go to (`FieldsOf`); one object reader serves them
// all: keys matched without regard to letter case, unknown keys validated and
// skipped, null leaving a field as it is, and errors that say what was wrong
// and where. Internal to the module.

#include <fmt/format.h>
#include <simdjson.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cranifest/metadata/checkpoint.h"
#include "cranifest/metadata/text.h"
#include "cranifest/metadata/time.h"
#include "cranifest/version/version.h"
#include "util/error.h"

namespace metadata::detail {

namespace od = simdjson::ondemand;

// A whole input followed by the padding that the JSON reader may read past
// its end: `bytes` holds the content, then SIMDJSON_PADDING zero bytes.
struct PaddedBuffer {
  std::string bytes;
  std::size_t size = 0;  // of the content

  const char* data() const { return bytes.data(); }
  simdjson::padded_string_view view() const {
    return simdjson::padded_string_view(bytes.data(), size, bytes.size());
  }
};

PaddedBuffer CopyPadded(std::string_view text);
// Reads the whole file; failures are system errors ("open <path>: ...").
util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path);

// The first problem met while decoding, and where: the path is collected
// innermost first while the readers return.
class DecodeError {
 public:
  // Records a problem; returns false so that readers can `return Fail(...)`.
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

// Everything a reader needs beside the value: where texts are kept and the
// error collected so far.
struct DecodeContext {
  DecodeError error;
  TextArena* arena = nullptr;  // keeps unescaped texts; Text fields borrow from it
};

// The name of a JSON kind, for messages ("a string", "an object", ...).
std::string_view KindName(od::json_type type);

// The kind of `v`; false (with the error) when it cannot be told.
bool KindOf(od::value& v, od::json_type& type, DecodeContext& ctx);

// Starts a value that must be of the kind `expected` (named `name` in the
// message) or null; `isNull` tells which, and a null is consumed.
bool Expect(od::value& v, od::json_type expected, std::string_view name, bool& isNull,
            DecodeContext& ctx);

// Checks a value that no field takes, so that the whole input is validated.
bool SkipValue(od::value& v, DecodeContext& ctx, int depth = 0);

// Calls `fn(key, value)` for each field of an object / `fn(index, value)` for
// each element of an array, until one returns false. With `indexed`, a failing
// element adds its index to the path.
template <typename Fn>
bool ForEachField(od::object& obj, DecodeContext& ctx, Fn fn);
template <typename Fn>
bool ForEachElement(od::array& arr, bool indexed, DecodeContext& ctx, Fn fn);

// Readers of one value each, chosen by the type of the field. Null leaves the
// field as it is, except that it makes a time zero, an optional time or a
// shared record absent, a version absent and a list empty.
bool ReadValue(od::value& v, std::string& out, DecodeContext& ctx);
bool ReadValue(od::value& v, Text& out, DecodeContext& ctx);
bool ReadValue(od::value& v, bool& out, DecodeContext& ctx);
bool ReadValue(od::value& v, Time& out, DecodeContext& ctx);
bool ReadValue(od::value& v, std::optional<Time>& out, DecodeContext& ctx);
bool ReadValue(od::value& v, version::Version& out, DecodeContext& ctx);
// An integer from lo to hi; the bounds name the type in messages ("a signed
// 16-bit integer").
bool ReadInteger(od::value& v, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                 DecodeContext& ctx);
template <std::integral T>
bool ReadValue(od::value& v, T& out, DecodeContext& ctx);
template <typename T>
bool ReadValue(od::value& v, std::vector<T>& out, DecodeContext& ctx);
template <typename T>
bool ReadValue(od::value& v, std::shared_ptr<T>& out, DecodeContext& ctx);
// Any other type is a record, read by its table.
template <typename Record>
bool ReadValue(od::value& v, Record& out, DecodeContext& ctx);

// One key of a record and how its value is read.
template <typename Record>
struct Field {
  std::string_view key;  // lower case
  bool (*read)(od::value&, Record&, DecodeContext&);
};

template <typename>
struct MemberOf;
template <typename Class, typename Type>
struct MemberOf<Type Class::*> {
  using Record = Class;
};

// The key `key` read into the field `Member` by the reader of its type.
template <auto Member, typename Record = typename MemberOf<decltype(Member)>::Record>
constexpr Field<Record> Key(std::string_view key) {
  return {key,
          [](od::value& v, Record& r, DecodeContext& ctx) { return ReadValue(v, r.*Member, ctx); }};
}

// Finds keys without regard to ASCII letter case: the position of a key in
// the list the table was made with, or -1.
class KeyTable {
 public:
  explicit KeyTable(std::vector<std::string_view> keys);
  int Find(std::string_view key) const;

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t Hash(std::string_view key);
  std::vector<std::string_view> keys_;
  std::size_t maxLength_ = 0;
  std::int16_t slots_[kSlots];
};

// The table of a record type: which keys it reads and where they go.
template <typename Record>
class Fields : public KeyTable {
 public:
  Fields(std::initializer_list<Field<Record>> fields) : KeyTable(Keys(fields)), fields_(fields) {}

  // Reads the value of `key` into its field; the value of a key that no
  // field has is validated and skipped.
  bool Read(std::string_view key, od::value& v, Record& r, DecodeContext& ctx) const {
    const int i = Find(key);
    return i < 0 ? SkipValue(v, ctx) : fields_[static_cast<std::size_t>(i)].read(v, r, ctx);
  }

 private:
  static std::vector<std::string_view> Keys(std::initializer_list<Field<Record>> fields) {
    std::vector<std::string_view> keys;
    for (const auto& f : fields) keys.push_back(f.key);
    return keys;
  }
  std::vector<Field<Record>> fields_;
};

// The table of each record type, defined beside the record's decoder.
template <typename Record>
const Fields<Record>& FieldsOf();

// The text of an object field's key, unescaped when it holds escapes.
bool FieldKey(od::field& field, std::string_view& key, DecodeContext& ctx);

template <typename Fn>
bool ForEachField(od::object& obj, DecodeContext& ctx, Fn fn) {
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx) || !fn(key, field.value())) return false;
  }
  return true;
}

template <typename Fn>
bool ForEachElement(od::array& arr, bool indexed, DecodeContext& ctx, Fn fn) {
  std::size_t index = 0;
  for (auto element : arr) {
    od::value v;
    if (auto e = element.get(v); e ? ctx.error.Fail(e) : fn(index, v)) {
      ++index;
      continue;
    }
    return indexed ? ctx.error.At(index) : false;
  }
  return true;
}

template <std::integral T>
bool ReadValue(od::value& v, T& out, DecodeContext& ctx) {
  std::int64_t n = out;
  if (!ReadInteger(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), ctx)) {
    return false;
  }
  out = static_cast<T>(n);
  return true;
}

template <typename T>
bool ReadValue(od::value& v, std::vector<T>& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::array, "an array", isNull, ctx)) return false;
  out.clear();
  if (isNull) return true;
  od::array arr;
  std::size_t count = 0;
  if (auto e = v.get_array().get(arr); e) return ctx.error.Fail(e);
  if (auto e = arr.count_elements().get(count); e) return ctx.error.Fail(e);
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

template <typename Record>
bool ReadValue(od::value& v, Record& out, DecodeContext& ctx) {
  bool isNull = false;
  if (!Expect(v, od::json_type::object, "an object", isNull, ctx)) return false;
  if (isNull) return true;
  od::object obj;
  if (auto e = v.get_object().get(obj); e) return ctx.error.Fail(e);
  const Fields<Record>& fields = FieldsOf<Record>();
  return ForEachField(obj, ctx, [&](std::string_view key, od::value& fv) {
    return fields.Read(key, fv, out, ctx) || ctx.error.In(key);
  });
}

// Checks that nothing but white space follows the document's value.
bool AtDocumentEnd(od::document& doc, DecodeContext& ctx);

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
  od::json_type type{};
  bool ok = false;
  if (auto e = parser.iterate(buf.view()).get(doc); e) {
    ctx.error.Fail(e);
  } else if (doc.type().get(type)) {
    ctx.error.Fail("invalid JSON value");
  } else if (type == od::json_type::null) {
    bool isNull = false;
    ok = (!doc.is_null().get(isNull) && isNull) || ctx.error.Fail("invalid JSON value");
    ok = ok && AtDocumentEnd(doc, ctx);
  } else if (type != expected) {
    ctx.error.Fail(fmt::format("expected {}, found {}", KindName(expected), KindName(type)));
  } else if (od::value v; auto e = doc.get_value().get(v)) {
    ctx.error.Fail(e);
  } else if (!(ok = ReadValue(v, record, ctx) && AtDocumentEnd(doc, ctx))) {
    const char* where = nullptr;
    if (!doc.current_location().get(where)) ctx.error.SetOffset(std::size_t(where - buf.data()));
  }
  if (!ok) return std::unexpected(ctx.error.ToError(what));
  return record;
}

// Decodes a checkpoint file already in memory; the checkpoint keeps `buf`.
// With `each`, the actions are handed to it instead of kept.
util::Result<Checkpoint> DecodeCheckpointBuffer(PaddedBuffer buf, const ActionSink* each = nullptr);

}  // namespace metadata::detail
