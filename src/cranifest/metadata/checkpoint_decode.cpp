// Decoding of checkpoint indexes and checkpoint files.
//
// A checkpoint file can be hundreds of megabytes. Its top level is walked by a
// small scanner that finds the extent of each value, and every element of
// `actions` is then decoded on its own, in place, by a reused on-demand
// parser: the parser's index stays the size of one action (and in the cache),
// and the records' texts point straight into the file's bytes. Everything the
// scanner passes over is still checked by the parser, so the whole input is
// validated.

#include <cstring>

#include "cranifest/metadata/json_decode.h"

namespace metadata {

namespace detail {

template <>
const Fields<Link> kFields<Link>{Key<&Link::Name>("name"), Key<&Link::Operator>("operator"),
                                 Key<&Link::Version>("version"), Key<&Link::Type>("type")};

using P = Package;
// clang-format off
template <>
const Fields<Package> kFields<Package>{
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

using A = Action;
template <>
const Fields<A> kFields<A>{Key<&A::Type>("type"), Key<&A::Name>("name"),
                           Key<&A::Version>("version"), Key<&A::Package>("package")};

using C = Checkpoint;
template <>
const Fields<C> kFields<C>{Key<&C::License>("license"),     Key<&C::Version>("version"),
                           Key<&C::Revision>("revision"),   Key<&C::Id>("id"),
                           Key<&C::Published>("published"), Key<&C::Actions>("actions")};

using E = CheckpointIndexEntry;
template <>
const Fields<E> kFields<E>{Key<&E::Id>("id"), Key<&E::Published>("published"),
                           Key<&E::Size>("size"), Key<&E::From>("from"), Key<&E::To>("to")};

using I = CheckpointIndex;
template <>
const Fields<I> kFields<I>{Key<&I::License>("license"), Key<&I::Version>("version"),
                           Key<&I::Revision>("revision"), Key<&I::Checkpoints>("checkpoints")};

}  // namespace detail

namespace {

using namespace detail;

std::size_t Length(const char* from, const char* to) { return static_cast<std::size_t>(to - from); }

// Walks the top level of a checkpoint file with a scanner that finds the
// extent of JSON values without decoding them: strings to their closing quote,
// arrays and objects to the bracket that closes them (the kinds of brackets
// are not matched), other values to the next delimiter. What lies inside an
// extent is checked by the parser when it decodes the extent.
class CheckpointDecoder {
 public:
  CheckpointDecoder(const PaddedBuffer& buf, TextArena& arena, const ActionSink* each)
      : begin_(buf.bytes.data()), pos_(begin_), end_(begin_ + buf.size()), each_(each) {
    ctx_.arena = &arena;
  }

  util::Result<Checkpoint> Decode() {
    Checkpoint cp;
    if (Top(cp)) return cp;
    ctx_.SetOffset(Length(begin_, pos_));
    return std::unexpected(ctx_.ToError("decoding checkpoint"));
  }

 private:
  void SkipSpace() {
    while (pos_ < end_ && IsJsonSpace(*pos_)) ++pos_;
  }
  // After white space, whether `c` follows; moves past it if so.
  bool Next(char c) {
    SkipSpace();
    return pos_ < end_ && *pos_ == c && ++pos_;
  }
  bool AtEnd() const { return pos_ >= end_; }
  const char* Find(const char* from, char c) const {
    return static_cast<const char*>(std::memchr(from, c, Length(from, end_)));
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
    extent = std::string_view(start, Length(start, pos_));
    return found;
  }

  bool SkipString() {
    for (const char* p = pos_ + 1;;) {
      const char* quote = Find(p, '"');
      if (quote == nullptr) return pos_ = end_, false;
      const char* b = quote;
      while (b > pos_ + 1 && b[-1] == '\\') --b;
      p = quote + 1;
      if ((quote - b) % 2 == 0) return pos_ = p, true;
    }
  }

  // Moves nowhere when no bracket opens here.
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

  // "\n", the indentation and "}" when an object starts here on a line of its
  // own after nothing but spaces; otherwise empty.
  std::string ClosingLine() const {
    const char* line = pos_;
    while (line > begin_ && line[-1] == ' ') --line;
    if (line == begin_ || line[-1] != '\n' || AtEnd() || *pos_ != '{') return {};
    return "\n" + std::string(Length(line, pos_), ' ') + "}";
  }

  // The object from here to the next line that is `closing`, found by looking
  // at each "}" in turn; moves past it. False when there is no such line.
  bool GuessEnd(std::string_view closing, std::string_view& extent) {
    if (AtEnd() || *pos_ != '{') return false;
    const std::size_t lead = closing.size() - 1;
    for (const char* p = Find(pos_, '}'); p != nullptr; p = Find(p + 1, '}')) {
      if (Length(pos_, p) >= lead && std::memcmp(p - lead, closing.data(), lead) == 0) {
        extent = std::string_view(pos_, Length(pos_, p + 1));
        pos_ = p + 1;
        return true;
      }
    }
    return false;
  }

  // That the input ends here, or that `what` was expected here.
  bool Expected(std::string_view what) {
    return ctx_.Fail(AtEnd() ? "unexpected end of input"
                             : fmt::format("invalid JSON: expected {}", what));
  }

  bool NextValue(std::string_view& extent) {
    SkipSpace();
    return Value(extent) || Expected("a value");
  }

  bool End() {
    SkipSpace();
    return AtEnd() || ctx_.Fail("unexpected content after the top-level value");
  }

  bool Top(Checkpoint& cp) {
    if (!Next('{')) {
      std::string_view top;
      if (!NextValue(top)) return false;
      if (top == "null") return End();  // null leaves the record empty
      // Let the parser say whether it is JSON at all before naming its kind.
      od::json_type type{};
      return Read(top, [&](od::value& v) { return KindOf(v, type, ctx_) && SkipValue(v, ctx_); }) &&
             ctx_.Fail(fmt::format("expected an object, found {}", KindName(type)));
    }
    if (Next('}')) return End();
    do {
      std::string_view keyExtent;
      std::string key;
      if (!NextValue(keyExtent)) return false;
      if (keyExtent.front() != '"') return ctx_.Fail("invalid JSON: expected a string key");
      if (!Read(keyExtent, [&](od::value& v) { return ReadValue(v, key, ctx_); })) return false;
      if (!Next(':')) return ctx_.Fail("invalid JSON: expected ':' after a key");
      if (!Field(cp, key)) return ctx_.In(key);
    } while (Next(','));
    return Next('}') ? End() : Expected("',' or '}' after a value");
  }

  bool Field(Checkpoint& cp, std::string_view key) {
    if (kFields<Checkpoint>.Find(key) == kFields<Checkpoint>.Find("actions")) {
      if (each_ != nullptr) (*each_)(nullptr);
      if (Next('[')) return Actions(cp);
    }
    std::string_view extent;
    return NextValue(extent) &&
           Read(extent, [&](od::value& v) { return kFields<Checkpoint>.Read(key, v, cp, ctx_); });
  }

  // Reads a small value (text, number, time, key, or an element that is no
  // object) by handing the parser "[<value>]", so that it is read like any
  // value inside a document.
  template <typename Fn>
  bool Read(std::string_view extent, Fn read) {
    buffer_.assign(1, '[').append(extent).append(1, ']');
    const std::size_t size = buffer_.size();
    buffer_.append(simdjson::SIMDJSON_PADDING, ' ');
    od::document doc;
    od::array arr;
    auto one = [&](std::size_t index, od::value& v) {
      return index == 0 ? read(v) : ctx_.Fail("invalid JSON: more than one value");
    };
    return ctx_.Ok(parser_.iterate(buffer_.data(), size, buffer_.size()).get(doc)) &&
           ctx_.Ok(doc.get_array().get(arr)) && ForEachElement(arr, false, ctx_, one) &&
           AtDocumentEnd(doc, ctx_);
  }

  // The elements of `actions`, from just after its opening bracket. Their
  // extents are found first, so that the list is allocated once.
  bool Actions(Checkpoint& cp) {
    std::vector<std::string_view> elements;
    cp.Actions.clear();
    if (Next(']')) return true;
    if (!FindElements(elements, true)) return false;
    if (each_ == nullptr) cp.Actions.reserve(elements.size());
    Action scratch;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Action& action = each_ != nullptr ? (scratch = Action()) : cp.Actions.emplace_back();
      bool ok = Element(elements[i], action);
      if (!ok && guessed_) {
        // The element's end may have been guessed wrong: find it and the ends
        // of all that follow exactly, and try again.
        ctx_ = {.problem = {}, .path = {}, .offset = {}, .arena = ctx_.arena};
        pos_ = elements[i].data();
        elements.resize(i);
        if (!FindElements(elements, false)) return false;
        ok = Element(elements[i], action = Action());
      }
      if (!ok) {
        ctx_.SetOffset(Length(begin_, elements[i].data()));
        return ctx_.At(i);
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
    const char* start = pos_;
    const std::size_t first = elements.size();
    std::string closing = guess ? ClosingLine() : "";
    guessed_ = false;
    do {
      SkipSpace();
      std::string_view& extent = elements.emplace_back();
      const bool found = !closing.empty() && GuessEnd(closing, extent);
      // Without such a line in the rest of the input, stop looking for it.
      if (!found) closing.clear();
      guessed_ = guessed_ || found;
      if (!found && !NextValue(extent)) return ctx_.At(elements.size() - 1);
    } while (Next(','));
    if (Next(']')) return true;
    if (!guessed_) return Expected("',' or ']' after an action");
    pos_ = start;
    elements.resize(first);
    return FindElements(elements, false);
  }

  // One element of `actions`, decoded in place: the parser is given the rest
  // of the file after it as padding.
  bool Element(std::string_view extent, Action& action) {
    if (extent.front() != '{') {
      return Read(extent, [&](od::value& v) { return ReadValue(v, action, ctx_); });
    }
    const std::size_t capacity = Length(extent.data(), end_) + simdjson::SIMDJSON_PADDING;
    od::document doc;
    od::value v;
    if (!ctx_.Ok(parser_.iterate(extent.data(), extent.size(), capacity).get(doc)) ||
        !ctx_.Ok(doc.get_value().get(v))) {
      return false;
    }
    if (ReadValue(v, action, ctx_)) return AtDocumentEnd(doc, ctx_);
    ctx_.SetOffset(doc, begin_);
    return false;
  }

  const char* const begin_;
  const char* pos_;  // where the scanner stands
  const char* const end_;
  bool guessed_ = false;  // some element ends were guessed
  const ActionSink* each_;
  DecodeContext ctx_;
  od::parser parser_;
  std::string buffer_;  // for Read
};

// The result of `decode` on the bytes of the file at `path`, or the error of
// reading it.
template <typename Decode>
auto WithFile(const std::string& path, Decode decode) -> decltype(decode(PaddedBuffer())) {
  auto buf = ReadPaddedFile(path);
  if (!buf) return std::unexpected(buf.error());
  return decode(std::move(*buf));
}

util::Result<CheckpointIndex> DecodeIndex(const PaddedBuffer& buf) {
  return DecodeDocument<CheckpointIndex>(buf, "decoding checkpoint index", od::json_type::object);
}

}  // namespace

util::Result<Checkpoint> detail::DecodeCheckpointBuffer(PaddedBuffer buf, const ActionSink* each) {
  // The file and the arena that the checkpoint's texts borrow from.
  auto storage = std::make_shared<std::pair<PaddedBuffer, TextArena>>(std::move(buf), TextArena());
  auto cp = CheckpointDecoder(storage->first, storage->second, each).Decode();
  if (cp) cp->Storage = std::move(storage);
  return cp;
}

util::Result<CheckpointIndex> DecodeCheckpointIndex(std::string_view json) {
  return DecodeIndex(CopyPadded(json));
}

util::Result<CheckpointIndex> ReadCheckpointIndexFile(const std::string& path) {
  return WithFile(path, DecodeIndex);
}

util::Result<Checkpoint> DecodeCheckpoint(std::string_view json) {
  return DecodeCheckpointBuffer(CopyPadded(json));
}

util::Result<Checkpoint> ReadCheckpointFile(const std::string& path) {
  return WithFile(path, [](PaddedBuffer buf) { return DecodeCheckpointBuffer(std::move(buf)); });
}

util::Result<Checkpoint> ReadCheckpointFile(const std::string& path, const ActionSink& each) {
  return WithFile(path,
                  [&](PaddedBuffer buf) { return DecodeCheckpointBuffer(std::move(buf), &each); });
}

}  // namespace metadata
