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

namespace metadata {

namespace detail {

// The keys each record reads, and the fields they go to.

template <>
const Fields<Link>& FieldsOf<Link>() {
  static const Fields<Link> fields{Key<&Link::Name>("name"), Key<&Link::Operator>("operator"),
                                   Key<&Link::Version>("version"), Key<&Link::Type>("type")};
  return fields;
}

template <>
const Fields<Package>& FieldsOf<Package>() {
  using P = Package;
  // clang-format off
  static const Fields<Package> fields{
      Key<&P::Source>("source"), Key<&P::Checksum>("checksum"), Key<&P::Name>("package"),
      Key<&P::Type>("type"), Key<&P::Title>("title"), Key<&P::Version>("version"),
      Key<&P::Date>("date"), Key<&P::AuthorsR>("authors@r"), Key<&P::Maintainer>("maintainer"),
      Key<&P::URL>("url"), Key<&P::BugReports>("bugreports"), Key<&P::Description>("description"),
      Key<&P::License>("license"), Key<&P::Encoding>("encoding"), Key<&P::Depends>("depends"),
      Key<&P::Imports>("imports"), Key<&P::LazyData>("lazydata"), Key<&P::LinkingTo>("linkingto"),
      Key<&P::Enhances>("enhances"), Key<&P::RoxygenNote>("roxygennote"),
      Key<&P::Suggests>("suggests"), Key<&P::VignetteBuilder>("vignettebuilder"),
      Key<&P::ByteCompile>("bytecompile"), Key<&P::NeedsCompilation>("needscompilation"),
      Key<&P::SystemReqs>("systemrequirements"), Key<&P::Packaged>("packaged"),
      Key<&P::Author>("author"), Key<&P::Repository>("repository"),
      Key<&P::DatePublication>("date/publication"), Key<&P::CustomPath>("path"),
      Key<&P::Links>("links"), Key<&P::CustomRDep>("r_dep"), Key<&P::Size>("size"),
      Key<&P::OrigSize>("orig_size"), Key<&P::OSType>("ostype"), Key<&P::Readme>("readme"),
      Key<&P::RemoteSha>("remote_sha"), Key<&P::Collate>("collates"),
      Key<&P::BiocViews>("biocviews"), Key<&P::JSONPath>("jsonpath"), Key<&P::Filename>("filename"),
      Key<&P::Summary>("summary"), Key<&P::ProjectName>("project_name")};
  // clang-format on
  return fields;
}

template <>
const Fields<Action>& FieldsOf<Action>() {
  static const Fields<Action> fields{Key<&Action::Type>("type"), Key<&Action::Name>("name"),
                                     Key<&Action::Version>("version"),
                                     Key<&Action::Package>("package")};
  return fields;
}

template <>
const Fields<Checkpoint>& FieldsOf<Checkpoint>() {
  static const Fields<Checkpoint> fields{
      Key<&Checkpoint::License>("license"),     Key<&Checkpoint::Version>("version"),
      Key<&Checkpoint::Revision>("revision"),   Key<&Checkpoint::Id>("id"),
      Key<&Checkpoint::Published>("published"), Key<&Checkpoint::Actions>("actions")};
  return fields;
}

template <>
const Fields<CheckpointIndexEntry>& FieldsOf<CheckpointIndexEntry>() {
  using E = CheckpointIndexEntry;
  static const Fields<E> fields{Key<&E::Id>("id"), Key<&E::Published>("published"),
                                Key<&E::Size>("size"), Key<&E::From>("from"), Key<&E::To>("to")};
  return fields;
}

template <>
const Fields<CheckpointIndex>& FieldsOf<CheckpointIndex>() {
  using I = CheckpointIndex;
  static const Fields<I> fields{Key<&I::License>("license"), Key<&I::Version>("version"),
                                Key<&I::Revision>("revision"), Key<&I::Checkpoints>("checkpoints")};
  return fields;
}

}  // namespace detail

namespace {

using namespace detail;

struct CheckpointStorage {
  PaddedBuffer file;
  TextArena arena;
};

// Finds the extent of JSON values without decoding them: strings to their
// closing quote, arrays and objects to the bracket that closes them, other
// values to the next delimiter. What lies inside is checked by the parser
// when it decodes the extent.
class Scanner {
 public:
  explicit Scanner(const PaddedBuffer& buf)
      : begin_(buf.data()), pos_(begin_), end_(begin_ + buf.size), capacity_(buf.bytes.size()) {}

  void SkipSpace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\n' || *pos_ == '\r')) ++pos_;
  }
  // After white space, whether `c` follows; moves past it if so.
  bool Next(char c) {
    SkipSpace();
    return pos_ < end_ && *pos_ == c && ++pos_;
  }
  bool AtEnd() const { return pos_ >= end_; }
  char Peek() const { return pos_ < end_ ? *pos_ : '\0'; }
  std::size_t Offset(const char* p) const { return static_cast<std::size_t>(p - begin_); }
  std::size_t Offset() const { return Offset(pos_); }
  const char* Pos() const { return pos_; }
  void SetPos(const char* pos) { pos_ = pos; }
  // The input from `extent` on, with all that follows as padding, for the parser.
  simdjson::padded_string_view Padded(std::string_view extent) const {
    return simdjson::padded_string_view(extent.data(), extent.size(),
                                        capacity_ - Offset(extent.data()));
  }

  // "\n", the indentation and "}" when an object starts here on a line of its
  // own after nothing but spaces; otherwise empty.
  std::string ClosingLine() const {
    const char* line = pos_;
    while (line > begin_ && line[-1] == ' ') --line;
    if (line == begin_ || line[-1] != '\n' || Peek() != '{') return {};
    std::string closing(static_cast<std::size_t>(pos_ - line) + 2, ' ');
    closing.front() = '\n';
    closing.back() = '}';
    return closing;
  }

  // The value from here to the next line that is `closing`, found by looking
  // at each "}" in turn; moves past it. False when there is no such line.
  bool GuessEnd(std::string_view closing, std::string_view& extent) {
    const std::size_t lead = closing.size() - 1;
    for (const char* p = pos_;;) {
      const void* hit = std::memchr(p, '}', static_cast<std::size_t>(end_ - p));
      if (hit == nullptr) return false;
      const char* brace = static_cast<const char*>(hit);
      if (static_cast<std::size_t>(brace - pos_) >= lead &&
          std::memcmp(brace - lead, closing.data(), lead) == 0) {
        extent = std::string_view(pos_, static_cast<std::size_t>(brace + 1 - pos_));
        pos_ = brace + 1;
        return true;
      }
      p = brace + 1;
    }
  }

  // The extent of the value that starts here; moves past it. False when
  // there is no value here or the input ends inside it.
  bool Value(std::string_view& extent) {
    const char* start = pos_;
    bool found = pos_ < end_ && (*pos_ == '"' ? SkipString() : SkipContainer());
    if (start == pos_) {
      while (pos_ < end_ && std::strchr(",}] \t\n\r:{[\"", *pos_) == nullptr) ++pos_;
      found = pos_ > start;
    }
    extent = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    return found;
  }

 private:
  // From an opening quote to just after its closing quote.
  bool SkipString() {
    for (const char* p = pos_ + 1;;) {
      const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end_ - p));
      if (hit == nullptr) return pos_ = end_, false;
      const char* quote = static_cast<const char*>(hit);
      const char* b = quote;
      while (b > pos_ + 1 && b[-1] == '\\') --b;
      p = quote + 1;
      if ((quote - b) % 2 == 0) return pos_ = p, true;
    }
  }

  // From an opening bracket to just after the bracket that closes it (the
  // kinds of brackets are not matched here); moves nowhere at other bytes.
  bool SkipContainer() {
    for (std::size_t depth = 0; pos_ < end_;) {
      const char c = *pos_;
      if (depth == 0 && c != '{' && c != '[') return false;
      if (c == '"') {
        if (!SkipString()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  const char* begin_;
  const char* pos_;
  const char* end_;
  std::size_t capacity_;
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
    od::array arr;
    if (auto e = parser_.iterate(buffer_.data(), size, buffer_.size()).get(doc); e) {
      return ctx.error.Fail(e);
    }
    if (auto e = doc.get_array().get(arr); e) return ctx.error.Fail(e);
    return ForEachElement(arr, false, ctx,
                          [&](std::size_t index, od::value& v) {
                            return index == 0 ? read(v)
                                              : ctx.error.Fail("invalid JSON: more than one value");
                          }) &&
           AtDocumentEnd(doc, ctx);
  }

 private:
  od::parser parser_;
  std::string buffer_;
};

class CheckpointDecoder {
 public:
  CheckpointDecoder(const PaddedBuffer& buf, TextArena& arena, const ActionSink* each)
      : scan_(buf), each_(each) {
    ctx_.arena = &arena;
  }

  util::Result<Checkpoint> Decode() {
    Checkpoint cp;
    if (Top(cp)) return cp;
    ctx_.error.SetOffset(scan_.Offset());
    return std::unexpected(ctx_.error.ToError("decoding checkpoint"));
  }

 private:
  bool Top(Checkpoint& cp) {
    scan_.SkipSpace();
    if (!scan_.Next('{')) {
      std::string_view top;
      if (!NextValue(top)) return false;
      if (top == "null") return End();  // null leaves the record empty
      // Let the parser say whether it is JSON at all before naming its kind.
      od::json_type type{};
      return reader_.Read(top, ctx_, [&](od::value& v) {
        return KindOf(v, type, ctx_) && SkipValue(v, ctx_);
      }) && ctx_.error.Fail(fmt::format("expected an object, found {}", KindName(type)));
    }
    if (scan_.Next('}')) return End();
    do {
      scan_.SkipSpace();
      std::string_view keyExtent;
      std::string key;
      if (!NextValue(keyExtent)) return false;
      if (keyExtent.front() != '"') return ctx_.error.Fail("invalid JSON: expected a string key");
      if (!reader_.Read(keyExtent, ctx_, [&](od::value& v) { return ReadValue(v, key, ctx_); })) {
        return false;
      }
      if (!scan_.Next(':')) return ctx_.error.Fail("invalid JSON: expected ':' after a key");
      scan_.SkipSpace();
      if (!Field(cp, key)) return ctx_.error.In(key);
    } while (scan_.Next(','));
    if (scan_.Next('}')) return End();
    return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                         : "invalid JSON: expected ',' or '}' after a value");
  }

  // The extent of the next value, or the error that there is none.
  bool NextValue(std::string_view& extent) {
    if (scan_.Value(extent)) return true;
    return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                         : "invalid JSON: expected a value");
  }

  bool End() {
    scan_.SkipSpace();
    return scan_.AtEnd() || ctx_.error.Fail("unexpected content after the top-level value");
  }

  bool Field(Checkpoint& cp, std::string_view key) {
    const Fields<Checkpoint>& fields = FieldsOf<Checkpoint>();
    if (fields.Find(key) == fields.Find("actions")) {
      if (each_ != nullptr) (*each_)(nullptr);
      if (scan_.Next('[')) return Actions(cp);
    }
    std::string_view extent;
    return NextValue(extent) &&
           reader_.Read(extent, ctx_, [&](od::value& v) { return fields.Read(key, v, cp, ctx_); });
  }

  // The elements of `actions`, from just after its opening bracket. Their
  // extents are found first, so that the list is allocated once.
  bool Actions(Checkpoint& cp) {
    std::vector<std::string_view> elements;
    if (scan_.Next(']')) return cp.Actions.clear(), true;
    if (!FindElements(elements, true)) return false;
    cp.Actions.clear();
    if (each_ == nullptr) cp.Actions.reserve(elements.size());
    Action scratch;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Action& action = each_ != nullptr ? (scratch = Action()) : cp.Actions.emplace_back();
      bool ok = Element(elements[i], action);
      if (!ok && guessed_) {
        // The element's end may have been guessed wrong: find it and the ends
        // of all that follow exactly, and try again.
        ctx_.error = DecodeError();
        scan_.SetPos(elements[i].data());
        elements.resize(i);
        if (!FindElements(elements, false)) return cp.Actions.clear(), false;
        ok = Element(elements[i], action = Action());
      }
      if (!ok) {
        ctx_.error.SetOffset(scan_.Offset(elements[i].data()));
        cp.Actions.clear();
        return ctx_.error.At(i);
      }
      if (each_ != nullptr) (*each_)(&action);
    }
    return true;
  }

  // Appends the extents of the elements from here to the closing bracket.
  //
  // Finding an element's end exactly means walking all its bytes. With
  // `guess`, when the first element starts a line of its own, each element is
  // taken to end at the next line that holds only the same indentation and
  // "}", as in files written with indentation; that line is found by a fast
  // search for "}" (about a quarter of the decoding time saved).
  //
  // Invariant: a wrong guess never decodes. A raw line feed never occurs
  // inside a JSON string, so the guessed "}" is structural; if it is not the
  // bracket that closes the element's "{", the extent is not one JSON value:
  // it ends inside the element (the parser meets the end of the input inside
  // an object), or more follows the element's value (a bracket or other
  // content where the end or a comma belongs). The parser refuses both only
  // because the readers pass over every value, including texts and numbers
  // they take from the input unread: the parser checks what follows a value
  // only when it moves past it. A refused element, or a guessed one not
  // followed by "," or "]", makes the caller (or this function) search again
  // exactly. The differential fuzz target checks this against a DOM decode.
  bool FindElements(std::vector<std::string_view>& elements, bool guess) {
    const char* start = scan_.Pos();
    const std::size_t first = elements.size();
    std::string closing = guess ? scan_.ClosingLine() : "";
    guessed_ = false;
    for (;;) {
      scan_.SkipSpace();
      std::string_view& extent = elements.emplace_back();
      bool found = !closing.empty() && scan_.Peek() == '{' && scan_.GuessEnd(closing, extent);
      // Without such a line in the rest of the input, stop looking for it.
      if (!found) closing.clear();
      guessed_ = guessed_ || found;
      if (!found && !NextValue(extent)) return ctx_.error.At(elements.size() - 1);
      if (scan_.Next(',')) continue;
      if (scan_.Next(']')) return true;
      if (guessed_) {
        scan_.SetPos(start);
        elements.resize(first);
        return FindElements(elements, false);
      }
      ctx_.error.SetOffset(scan_.Offset());
      return ctx_.error.Fail(scan_.AtEnd() ? "unexpected end of input"
                                           : "invalid JSON: expected ',' or ']' after an action");
    }
  }

  // One element of `actions`, decoded in place.
  bool Element(std::string_view extent, Action& action) {
    if (extent.front() != '{') {
      return reader_.Read(extent, ctx_, [&](od::value& v) { return ReadValue(v, action, ctx_); });
    }
    od::document doc;
    od::value v;
    if (auto e = parser_.iterate(scan_.Padded(extent)).get(doc); e) return ctx_.error.Fail(e);
    if (auto e = doc.get_value().get(v); e) return ctx_.error.Fail(e);
    if (!ReadValue(v, action, ctx_)) {
      const char* where = nullptr;
      if (!doc.current_location().get(where)) ctx_.error.SetOffset(scan_.Offset(where));
      return false;
    }
    return AtDocumentEnd(doc, ctx_);
  }

  Scanner scan_;
  bool guessed_ = false;  // some element ends were guessed
  const ActionSink* each_;
  DecodeContext ctx_;
  ValueReader reader_;
  od::parser parser_;
};

}  // namespace

namespace detail {

util::Result<Checkpoint> DecodeCheckpointBuffer(PaddedBuffer buf, const ActionSink* each) {
  auto storage = std::make_shared<CheckpointStorage>();
  storage->file = std::move(buf);
  auto cp = CheckpointDecoder(storage->file, storage->arena, each).Decode();
  if (cp) cp->Storage = std::move(storage);
  return cp;
}

}  // namespace detail

util::Result<CheckpointIndex> DecodeCheckpointIndex(std::string_view json) {
  return DecodeDocument<CheckpointIndex>(CopyPadded(json), "decoding checkpoint index",
                                         od::json_type::object);
}

util::Result<CheckpointIndex> ReadCheckpointIndexFile(const std::string& path) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return DecodeDocument<CheckpointIndex>(*buf, "decoding checkpoint index", od::json_type::object);
}

util::Result<Checkpoint> DecodeCheckpoint(std::string_view json) {
  return DecodeCheckpointBuffer(CopyPadded(json));
}

util::Result<Checkpoint> ReadCheckpointFile(const std::string& path) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return DecodeCheckpointBuffer(std::move(*buf));
}

util::Result<Checkpoint> ReadCheckpointFile(const std::string& path, const ActionSink& each) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return DecodeCheckpointBuffer(std::move(*buf), &each);
}

}  // namespace metadata
