// Decoding of checkpoint indexes and checkpoint files.
//
// A checkpoint file can be hundreds of megabytes. Its top level is walked by a
// small scanner that finds the extent of each value, and every element of
// `actions` is then decoded on its own, in place, by a reused on-demand
// parser: the parser's index stays the size of one action (and in the cache),
// and the records' texts point straight into the file's bytes. Everything the
// scanner passes over is still checked by the parser, so the whole input is
// validated.

#include <fmt/format.h>

#include <cstring>

#include "cranifest/metadata/checkpoint.h"
#include "cranifest/metadata/json_decode.h"
#include "cranifest/metadata/padded_file.h"

namespace metadata {

namespace {

using namespace detail;

struct CheckpointStorage {
  PaddedBuffer file;
  TextArena arena;
};

// ---------------------------------------------------------------------------
// Records below the top level.

const KeyTable& LinkKeys() {
  static const KeyTable keys{"name", "operator", "version", "type"};
  return keys;
}

bool ReadLink(od::value& v, Link& link, DecodeContext& ctx) {
  od::object obj;
  bool isNull = false;
  if (!StartObject(v, obj, isNull, ctx)) return false;
  if (isNull) return true;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx)) return false;
    od::value& fv = field.value();
    switch (LinkKeys().Find(key)) {
      case 0:
        if (!ReadText(fv, link.Name, ctx)) return ctx.error.In("name");
        break;
      case 1:
        if (!ReadInteger(fv, link.Operator, "a signed 16-bit integer", ctx)) {
          return ctx.error.In("operator");
        }
        break;
      case 2:
        if (!ReadText(fv, link.Version, ctx)) return ctx.error.In("version");
        break;
      case 3:
        if (!ReadInteger(fv, link.Type, "a signed 16-bit integer", ctx))
          return ctx.error.In("type");
        break;
      default:
        if (!SkipValue(fv, ctx)) return ctx.error.In(key);
    }
  }
  return true;
}

enum PackageKey {
  kSource,
  kChecksum,
  kName,
  kType,
  kTitle,
  kVersion,
  kDate,
  kAuthorsR,
  kMaintainer,
  kURL,
  kBugReports,
  kDescription,
  kLicense,
  kEncoding,
  kDepends,
  kImports,
  kLazyData,
  kLinkingTo,
  kEnhances,
  kRoxygenNote,
  kSuggests,
  kVignetteBuilder,
  kByteCompile,
  kNeedsCompilation,
  kSystemReqs,
  kPackaged,
  kAuthor,
  kRepository,
  kDatePublication,
  kCustomPath,
  kLinks,
  kCustomRDep,
  kSize,
  kOrigSize,
  kOSType,
  kReadme,
  kRemoteSha,
  kCollate,
  kBiocViews,
  kJSONPath,
  kFilename,
  kSummary,
  kProjectName,
};

const KeyTable& PackageKeys() {
  // In the order of PackageKey.
  static const KeyTable keys{"source",
                             "checksum",
                             "package",
                             "type",
                             "title",
                             "version",
                             "date",
                             "authors@r",
                             "maintainer",
                             "url",
                             "bugreports",
                             "description",
                             "license",
                             "encoding",
                             "depends",
                             "imports",
                             "lazydata",
                             "linkingto",
                             "enhances",
                             "roxygennote",
                             "suggests",
                             "vignettebuilder",
                             "bytecompile",
                             "needscompilation",
                             "systemrequirements",
                             "packaged",
                             "author",
                             "repository",
                             "date/publication",
                             "path",
                             "links",
                             "r_dep",
                             "size",
                             "orig_size",
                             "ostype",
                             "readme",
                             "remote_sha",
                             "collates",
                             "biocviews",
                             "jsonpath",
                             "filename",
                             "summary",
                             "project_name"};
  return keys;
}

// The text field of a package that a key names, or null for other keys.
Text* PackageText(Package& p, int key) {
  switch (key) {
    case kChecksum:
      return &p.Checksum;
    case kName:
      return &p.Name;
    case kType:
      return &p.Type;
    case kTitle:
      return &p.Title;
    case kAuthorsR:
      return &p.AuthorsR;
    case kMaintainer:
      return &p.Maintainer;
    case kURL:
      return &p.URL;
    case kBugReports:
      return &p.BugReports;
    case kDescription:
      return &p.Description;
    case kLicense:
      return &p.License;
    case kEncoding:
      return &p.Encoding;
    case kDepends:
      return &p.Depends;
    case kImports:
      return &p.Imports;
    case kLazyData:
      return &p.LazyData;
    case kLinkingTo:
      return &p.LinkingTo;
    case kEnhances:
      return &p.Enhances;
    case kRoxygenNote:
      return &p.RoxygenNote;
    case kSuggests:
      return &p.Suggests;
    case kVignetteBuilder:
      return &p.VignetteBuilder;
    case kByteCompile:
      return &p.ByteCompile;
    case kNeedsCompilation:
      return &p.NeedsCompilation;
    case kSystemReqs:
      return &p.SystemReqs;
    case kPackaged:
      return &p.Packaged;
    case kAuthor:
      return &p.Author;
    case kRepository:
      return &p.Repository;
    case kCustomPath:
      return &p.CustomPath;
    case kOSType:
      return &p.OSType;
    case kReadme:
      return &p.Readme;
    case kRemoteSha:
      return &p.RemoteSha;
    case kCollate:
      return &p.Collate;
    case kBiocViews:
      return &p.BiocViews;
    case kJSONPath:
      return &p.JSONPath;
    case kFilename:
      return &p.Filename;
    case kSummary:
      return &p.Summary;
    case kProjectName:
      return &p.ProjectName;
    default:
      return nullptr;
  }
}

bool ReadPackageField(od::value& v, Package& p, int key, DecodeContext& ctx) {
  if (Text* text = PackageText(p, key)) return ReadText(v, *text, ctx);
  switch (key) {
    case kSource:
      return ReadInteger(v, p.Source, "an unsigned 8-bit integer", ctx);
    case kVersion:
      return ReadVersion(v, p.Version, ctx);
    case kDate:
      return ReadOptionalTime(v, p.Date, ctx);
    case kDatePublication:
      return ReadOptionalTime(v, p.DatePublication, ctx);
    case kLinks:
      return ReadList(v, p.Links, ctx, ReadLink);
    case kCustomRDep: {
      od::json_type type;
      if (auto e = v.type().get(type); e) return ctx.error.Fail(e);
      if (type == od::json_type::null) {
        p.CustomRDep.reset();
        return SkipValue(v, ctx);
      }
      auto link = std::make_shared<Link>();
      if (!ReadLink(v, *link, ctx)) return false;
      p.CustomRDep = std::move(link);
      return true;
    }
    case kSize:
      return ReadInteger(v, p.Size, "a signed 64-bit integer", ctx);
    case kOrigSize:
      return ReadInteger(v, p.OrigSize, "a signed 64-bit integer", ctx);
    default:
      return SkipValue(v, ctx);
  }
}

bool ReadPackage(od::value& v, Package& p, DecodeContext& ctx) {
  od::object obj;
  bool isNull = false;
  if (!StartObject(v, obj, isNull, ctx)) return false;
  if (isNull) return true;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx)) return false;
    if (!ReadPackageField(field.value(), p, PackageKeys().Find(key), ctx)) {
      return ctx.error.In(key);
    }
  }
  return true;
}

const KeyTable& ActionKeys() {
  static const KeyTable keys{"type", "name", "version", "package"};
  return keys;
}

bool ReadAction(od::value& v, Action& a, DecodeContext& ctx) {
  od::object obj;
  bool isNull = false;
  if (!StartObject(v, obj, isNull, ctx)) return false;
  if (isNull) return true;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx)) return false;
    od::value& fv = field.value();
    switch (ActionKeys().Find(key)) {
      case 0:
        if (!ReadText(fv, a.Type, ctx)) return ctx.error.In("type");
        break;
      case 1:
        if (!ReadText(fv, a.Name, ctx)) return ctx.error.In("name");
        break;
      case 2:
        if (!ReadVersion(fv, a.Version, ctx)) return ctx.error.In("version");
        break;
      case 3:
        if (!ReadPackage(fv, a.Package, ctx)) return ctx.error.In("package");
        break;
      default:
        if (!SkipValue(fv, ctx)) return ctx.error.In(key);
    }
  }
  return true;
}

const KeyTable& EntryKeys() {
  static const KeyTable keys{"id", "published", "size", "from", "to"};
  return keys;
}

bool ReadIndexEntry(od::value& v, CheckpointIndexEntry& entry, DecodeContext& ctx) {
  od::object obj;
  bool isNull = false;
  if (!StartObject(v, obj, isNull, ctx)) return false;
  if (isNull) return true;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx)) return false;
    od::value& fv = field.value();
    switch (EntryKeys().Find(key)) {
      case 0:
        if (!ReadString(fv, entry.Id, ctx)) return ctx.error.In("id");
        break;
      case 1:
        if (!ReadTime(fv, entry.Published, ctx)) return ctx.error.In("published");
        break;
      case 2:
        if (!ReadInteger(fv, entry.Size, "a signed 64-bit integer", ctx))
          return ctx.error.In("size");
        break;
      case 3:
        if (!ReadTime(fv, entry.From, ctx)) return ctx.error.In("from");
        break;
      case 4:
        if (!ReadTime(fv, entry.To, ctx)) return ctx.error.In("to");
        break;
      default:
        if (!SkipValue(fv, ctx)) return ctx.error.In(key);
    }
  }
  return true;
}

// The keys shared by the top levels of both files, then the list key.
const KeyTable& IndexKeys() {
  static const KeyTable keys{"license", "version", "revision", "checkpoints"};
  return keys;
}

const KeyTable& CheckpointKeys() {
  static const KeyTable keys{"license", "version", "revision", "id", "published", "actions"};
  return keys;
}

// ---------------------------------------------------------------------------
// The top level of a checkpoint file.

class TopLevelScanner {
 public:
  explicit TopLevelScanner(const PaddedBuffer& buf)
      : begin_(buf.data.get()),
        pos_(begin_),
        end_(begin_ + buf.size),
        capacityEnd_(begin_ + buf.capacity) {}

  void SkipSpace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\n' || *pos_ == '\r')) ++pos_;
  }
  bool AtEnd() const { return pos_ >= end_; }
  char Peek() const { return pos_ < end_ ? *pos_ : '\0'; }
  void Advance() { ++pos_; }
  const char* Pos() const { return pos_; }
  void SetPos(const char* pos) { pos_ = pos; }
  const char* End() const { return end_; }
  std::size_t Offset() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::size_t OffsetOf(const char* p) const { return static_cast<std::size_t>(p - begin_); }
  // Bytes readable after `p` (the content and the padding).
  std::size_t CapacityFrom(const char* p) const {
    return static_cast<std::size_t>(capacityEnd_ - p);
  }

  // The extent of the value that starts here; moves past it. False when the
  // input ends inside it.
  bool Value(std::string_view& extent) {
    const char* start = pos_;
    if (pos_ >= end_) return false;
    const char c = *pos_;
    if (c == '"' || c == '{' || c == '[') {
      if (!(c == '"' ? SkipString() : SkipContainer())) {
        pos_ = end_;  // the input ends inside the value
        return false;
      }
    } else {
      while (pos_ < end_ && !IsDelimiter(*pos_)) ++pos_;
      if (pos_ == start) return false;
    }
    extent = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    return true;
  }

 private:
  static bool IsDelimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           c == ':' || c == '{' || c == '[' || c == '"';
  }

  // From an opening quote to just after its closing quote.
  bool SkipString() {
    const char* p = pos_ + 1;
    for (;;) {
      const void* q = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
      if (q == nullptr) return false;
      const char* quote = static_cast<const char*>(q);
      std::size_t backslashes = 0;
      for (const char* b = quote; b > pos_ + 1 && b[-1] == '\\'; --b) ++backslashes;
      p = quote + 1;
      if (backslashes % 2 == 0) break;
    }
    pos_ = p;
    return true;
  }

  // From an opening bracket to just after the bracket that closes it. The
  // kinds of brackets are not matched here; the parser checks that.
  bool SkipContainer() {
    std::size_t depth = 0;
    while (pos_ < end_) {
      switch (*pos_) {
        case '"':
          if (!SkipString()) return false;
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) {
            ++pos_;
            return true;
          }
          break;
        default:
          break;
      }
      ++pos_;
    }
    return false;
  }

  const char* begin_;
  const char* pos_;
  const char* end_;
  const char* capacityEnd_;
};

// Decodes small top-level values (texts, numbers, times, keys) one at a time
// by handing the parser "[<value>]", so that they are read like any value
// inside a document.
class ValueReader {
 public:
  template <typename Fn>
  bool Read(std::string_view extent, DecodeContext& ctx, Fn read) {
    buffer_.assign(1, '[');
    buffer_.append(extent);
    buffer_.push_back(']');
    const std::size_t size = buffer_.size();
    buffer_.append(simdjson::SIMDJSON_PADDING, ' ');
    od::document doc;
    if (auto e = parser_.iterate(simdjson::padded_string_view(buffer_.data(), size, buffer_.size()))
                     .get(doc);
        e) {
      return ctx.error.Fail(e);
    }
    od::array arr;
    if (auto e = doc.get_array().get(arr); e) return ctx.error.Fail(e);
    std::size_t count = 0;
    for (auto element : arr) {
      od::value v;
      if (auto e = element.get(v); e) return ctx.error.Fail(e);
      if (count++ > 0) return ctx.error.Fail("invalid JSON: more than one value");
      if (!read(v)) return false;
    }
    return AtDocumentEnd(doc, ctx);
  }

 private:
  od::parser parser_;
  std::string buffer_;
};

bool ReadTopLevelKey(ValueReader& reader, std::string_view extent, std::string& key,
                     DecodeContext& ctx) {
  if (extent.empty() || extent.front() != '"') {
    return ctx.error.Fail("invalid JSON: expected a string key");
  }
  return reader.Read(extent, ctx, [&](od::value& v) { return ReadString(v, key, ctx); });
}

// The kind of value an extent starts with, for messages.
std::string_view KindOfExtent(std::string_view extent) {
  switch (extent.empty() ? '\0' : extent.front()) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

class CheckpointDecoder {
 public:
  CheckpointDecoder(const PaddedBuffer& buf, TextArena& arena) : scan_(buf) { ctx_.arena = &arena; }

  util::Result<Checkpoint> Decode() {
    Checkpoint cp;
    if (!DecodeTop(cp)) {
      ctx_.error.SetOffset(scan_.Offset());
      return std::unexpected(ctx_.error.ToError("decoding checkpoint"));
    }
    return cp;
  }

 private:
  bool DecodeTop(Checkpoint& cp) {
    scan_.SkipSpace();
    if (scan_.Peek() != '{') {
      std::string_view top;
      if (!NextValue(top)) return false;
      if (top == "null") return End();  // null leaves the record empty
      // Let the parser say whether it is JSON at all before naming its kind.
      if (!reader_.Read(top, ctx_, [&](od::value& v) { return SkipValue(v, ctx_); })) return false;
      return ctx_.error.Fail(fmt::format("expected an object, found {}", KindOfExtent(top)));
    }
    scan_.Advance();
    scan_.SkipSpace();
    if (scan_.Peek() == '}') {
      scan_.Advance();
      return End();
    }
    for (;;) {
      scan_.SkipSpace();
      std::string_view keyExtent;
      if (!NextValue(keyExtent)) return false;
      std::string key;
      if (!ReadTopLevelKey(reader_, keyExtent, key, ctx_)) return false;
      scan_.SkipSpace();
      if (scan_.Peek() != ':') return ctx_.error.Fail("invalid JSON: expected ':' after a key");
      scan_.Advance();
      scan_.SkipSpace();
      if (!Field(cp, key)) return ctx_.error.In(key);
      scan_.SkipSpace();
      if (scan_.Peek() == ',') {
        scan_.Advance();
        continue;
      }
      if (scan_.Peek() == '}') {
        scan_.Advance();
        return End();
      }
      return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                           : "invalid JSON: expected ',' or '}' after a value");
    }
  }

  // The extent of the next value, or the error that there is none.
  bool NextValue(std::string_view& extent) {
    if (scan_.Value(extent)) return true;
    return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                         : "invalid JSON: expected a value");
  }

  bool End() {
    scan_.SkipSpace();
    if (!scan_.AtEnd()) return ctx_.error.Fail("unexpected content after the top-level value");
    return true;
  }

  bool Field(Checkpoint& cp, std::string_view key) {
    const int which = CheckpointKeys().Find(key);
    if (which == 5 && (scan_.Peek() == '[' || scan_.Peek() == 'n')) return Actions(cp.Actions);
    std::string_view extent;
    if (!NextValue(extent)) return false;
    return reader_.Read(extent, ctx_, [&](od::value& v) {
      switch (which) {
        case 0:
          return ReadString(v, cp.License, ctx_);
        case 1:
          return ReadInteger(v, cp.Version, "an unsigned 16-bit integer", ctx_);
        case 2:
          return ReadInteger(v, cp.Revision, "an unsigned 16-bit integer", ctx_);
        case 3:
          return ReadString(v, cp.Id, ctx_);
        case 4:
          return ReadTime(v, cp.Published, ctx_);
        case 5: {  // neither an array nor null: the reader names its kind
          ActionList ignored;
          return ReadList(v, ignored, ctx_, ReadAction);
        }
        default:
          return SkipValue(v, ctx_);
      }
    });
  }

  bool Actions(ActionList& actions) {
    actions.clear();
    if (scan_.Peek() == 'n') {
      std::string_view extent;
      if (!NextValue(extent)) return false;
      return reader_.Read(extent, ctx_,
                          [&](od::value& v) { return ReadList(v, actions, ctx_, ReadAction); });
    }
    scan_.Advance();  // '['
    // First find every element, so that the list is allocated once.
    std::vector<std::string_view> elements;
    if (!FindElements(elements, true)) return false;
    actions.reserve(elements.size());
    AdviseFilledSoon(actions.data(), elements.size() * sizeof(Action));
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Action& action = actions.emplace_back();
      if (Element(elements[i], action)) continue;
      if (fastEnds_) {
        // The element's end may have been guessed wrong: find it and the
        // ends of all that follow exactly, and try again.
        fastEnds_ = false;
        ctx_.error = DecodeError();
        scan_.SetPos(elements[i].data());
        elements.resize(i);
        if (!FindElements(elements, false)) return false;
        action = Action();
        if (Element(elements[i], action)) continue;
      }
      ctx_.error.SetOffset(scan_.OffsetOf(elements[i].data()));
      actions.clear();
      return ctx_.error.At(i);
    }
    return true;
  }

  // Appends the extents of the elements from here to the closing bracket.
  //
  // Files written with indentation end each element on a line of its own,
  // indented like the element's first line; a raw line feed never occurs
  // inside a JSON string, so that line is found with one fast search. With
  // `fast`, such guesses are taken and set fastEnds_ (the parser checks each
  // element, and a wrong guess makes the caller search again exactly).
  bool FindElements(std::vector<std::string_view>& elements, bool fast) {
    std::string closing;  // "\n", the indentation and "}"
    if (fast) {
      const char* p = scan_.Pos();
      scan_.SkipSpace();
      const char* start = scan_.Pos();
      const char* lineStart = start;
      while (lineStart > p && lineStart[-1] == ' ') --lineStart;
      if (lineStart > p && lineStart[-1] == '\n' && scan_.Peek() == '{') {
        closing.assign(1, '\n');
        closing.append(static_cast<std::size_t>(start - lineStart), ' ');
        closing.push_back('}');
      }
    }
    scan_.SkipSpace();
    if (elements.empty() && scan_.Peek() == ']') {
      scan_.Advance();
      return true;
    }
    for (;;) {
      scan_.SkipSpace();
      std::string_view extent;
      bool guessed = false;
      if (!closing.empty() && scan_.Peek() == '{') {
        guessed = GuessEnd(closing, extent);
        // Without such a line in the rest of the input, stop looking for it:
        // each search would run to the end again.
        if (!guessed) closing.clear();
      }
      if (guessed) {
        fastEnds_ = true;
      } else if (!NextValue(extent)) {
        return ctx_.error.At(elements.size());
      }
      elements.push_back(extent);
      scan_.SkipSpace();
      if (scan_.Peek() == ',') {
        scan_.Advance();
        continue;
      }
      if (scan_.Peek() == ']') {
        scan_.Advance();
        return true;
      }
      if (fastEnds_) {
        // Most likely a wrong guess: search again exactly.
        fastEnds_ = false;
        scan_.SetPos(elements.front().data());
        elements.clear();
        return FindElements(elements, false);
      }
      ctx_.error.SetOffset(scan_.Offset());
      return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                           : "invalid JSON: expected ',' or ']' after an action");
    }
  }

  // The element from here to the next line that holds `closing` (a line
  // feed, the indentation and "}"): found by looking at each "}" in turn,
  // which is much faster than a general substring search.
  bool GuessEnd(const std::string& closing, std::string_view& extent) {
    const char* start = scan_.Pos();
    const char* end = scan_.End();
    const std::size_t lead = closing.size() - 1;  // the line feed and the indentation
    for (const char* p = start;;) {
      const void* hit = std::memchr(p, '}', static_cast<std::size_t>(end - p));
      if (hit == nullptr) return false;
      const char* brace = static_cast<const char*>(hit);
      if (static_cast<std::size_t>(brace - start) >= lead &&
          std::memcmp(brace - lead, closing.data(), lead) == 0) {
        extent = std::string_view(start, static_cast<std::size_t>(brace + 1 - start));
        scan_.SetPos(brace + 1);
        return true;
      }
      p = brace + 1;
    }
  }

  // One element of `actions`, decoded in place.
  bool Element(std::string_view extent, Action& action) {
    if (extent.front() != '{') {
      return reader_.Read(extent, ctx_, [&](od::value& v) { return ReadAction(v, action, ctx_); });
    }
    od::document doc;
    if (auto e = parser_
                     .iterate(simdjson::padded_string_view(extent.data(), extent.size(),
                                                           scan_.CapacityFrom(extent.data())))
                     .get(doc);
        e) {
      return ctx_.error.Fail(e);
    }
    od::value v;
    if (auto e = doc.get_value().get(v); e) return ctx_.error.Fail(e);
    if (!ReadAction(v, action, ctx_)) {
      const char* where = nullptr;
      if (!doc.current_location().get(where)) ctx_.error.SetOffset(scan_.OffsetOf(where));
      return false;
    }
    return AtDocumentEnd(doc, ctx_);
  }

  TopLevelScanner scan_;
  bool fastEnds_ = false;  // some element ends were guessed
  DecodeContext ctx_;
  ValueReader reader_;
  od::parser parser_;
};

bool ReadIndex(od::value& v, CheckpointIndex& index, DecodeContext& ctx) {
  od::object obj;
  bool isNull = false;
  if (!StartObject(v, obj, isNull, ctx)) return false;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return ctx.error.Fail(e);
    std::string_view key;
    if (!FieldKey(field, key, ctx)) return false;
    od::value& fv = field.value();
    bool ok = true;
    switch (IndexKeys().Find(key)) {
      case 0:
        ok = ReadString(fv, index.License, ctx);
        break;
      case 1:
        ok = ReadInteger(fv, index.Version, "an unsigned 16-bit integer", ctx);
        break;
      case 2:
        ok = ReadInteger(fv, index.Revision, "an unsigned 16-bit integer", ctx);
        break;
      case 3:
        ok = ReadList(fv, index.Checkpoints, ctx, ReadIndexEntry);
        break;
      default:
        ok = SkipValue(fv, ctx);
    }
    if (!ok) return ctx.error.In(key);
  }
  return true;
}

}  // namespace

namespace detail {

util::Result<Checkpoint> DecodeCheckpointBuffer(PaddedBuffer buf) {
  constexpr std::size_t kLargeFile = 32 << 20;
  if (buf.size >= kLargeFile) AdviseHeapGrowth();
  auto storage = std::make_shared<CheckpointStorage>();
  storage->file = std::move(buf);
  CheckpointDecoder decoder(storage->file, storage->arena);
  auto cp = decoder.Decode();
  if (cp) cp->Storage = std::move(storage);
  return cp;
}

}  // namespace detail

util::Result<CheckpointIndex> DecodeCheckpointIndex(std::string_view json) {
  return DecodeDocument<CheckpointIndex>(CopyPadded(json), "decoding checkpoint index",
                                         od::json_type::object, ReadIndex);
}

util::Result<CheckpointIndex> ReadCheckpointIndexFile(const std::string& path) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return DecodeDocument<CheckpointIndex>(*buf, "decoding checkpoint index", od::json_type::object,
                                         ReadIndex);
}

util::Result<Checkpoint> DecodeCheckpoint(std::string_view json) {
  return DecodeCheckpointBuffer(CopyPadded(json));
}

util::Result<Checkpoint> ReadCheckpointFile(const std::string& path) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return DecodeCheckpointBuffer(std::move(*buf));
}

}  // namespace metadata
