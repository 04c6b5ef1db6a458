// Decodes the same input as a checkpoint file and as a checkpoint index twice:
// with the decoder (element scanner, guessed element ends in indented files,
// on-demand parser, and its one-action-at-a-time form) and with a plain decode
// of simdjson's DOM written here from the records' rules alone. Both must
// succeed with identical records, or both fail.
//
// "Identical failure" means that both refuse the input; the messages are not
// compared, since the decoder's name field paths and byte offsets that a DOM
// decode does not produce the same way. Records are compared by their JSON
// (which holds every field that is read) and by their version texts (which
// the JSON leaves out for versions that do not parse).
//
// Two limits of the DOM parser are not the decoder's, and inputs that meet
// them are skipped: numbers beyond the range of a double (JSON's grammar has
// no such limit, and the decoder checks only the grammar of a number that no
// field takes), and nesting deeper than the decoder's limit for skipped
// values.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cranifest/metadata/checkpoint.h"
#include "cranifest/metadata/json_decode.h"
#include "fuzz.h"

namespace {

using namespace metadata;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Reading failed; the decode as a whole fails.
struct Refused {};

std::string Lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  return out;
}

bool IsNull(element e) { return e.type() == element_type::NULL_VALUE; }

std::string_view String(element e) {
  if (e.type() != element_type::STRING) throw Refused{};
  return std::string_view(e);
}

// Null leaves a text as it is.
void Read(element e, std::string& out) {
  if (!IsNull(e)) out = String(e);
}
void Read(element e, Text& out) {
  if (!IsNull(e)) out = Text(String(e));
}

template <typename T>
void ReadInt(element e, T& out) {
  if (IsNull(e)) return;
  if (e.type() != element_type::INT64) throw Refused{};
  const std::int64_t n = std::int64_t(e);
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) throw Refused{};
  out = static_cast<T>(n);
}

std::optional<Time> ReadTime(element e) {
  if (IsNull(e)) return std::nullopt;
  auto t = ParseRFC3339(String(e));
  if (!t) throw Refused{};
  return *t;
}
// Null makes a time zero.
void Read(element e, Time& out) { out = ReadTime(e).value_or(Time()); }

void Read(element e, version::Version& out) {
  if (IsNull(e)) {
    out.DecodeNull();
  } else {
    out.DecodeText(std::string(String(e)));
  }
}

// Calls `fn(lower-case key, value)` for each field; null is no object here.
template <typename Fn>
void Fields(element e, Fn fn) {
  if (IsNull(e)) return;
  if (e.type() != element_type::OBJECT) throw Refused{};
  for (auto field : simdjson::dom::object(e)) fn(Lower(field.key), field.value);
}

// Null empties a list.
template <typename T, typename Fn>
void List(element e, std::vector<T>& out, Fn readElement) {
  out.clear();
  if (IsNull(e)) return;
  if (e.type() != element_type::ARRAY) throw Refused{};
  for (element item : simdjson::dom::array(e)) readElement(item, out.emplace_back());
}

void ReadLink(element e, Link& link) {
  Fields(e, [&](const std::string& k, element v) {
    if (k == "name") Read(v, link.Name);
    if (k == "operator") ReadInt(v, link.Operator);
    if (k == "version") Read(v, link.Version);
    if (k == "type") ReadInt(v, link.Type);
  });
}

void ReadPackage(element e, Package& p) {
  Text* const texts[] = {
      &p.Checksum,         &p.Name,        &p.Type,       &p.Title,           &p.AuthorsR,
      &p.Maintainer,       &p.URL,         &p.BugReports, &p.Description,     &p.License,
      &p.Encoding,         &p.Depends,     &p.Imports,    &p.LazyData,        &p.LinkingTo,
      &p.Enhances,         &p.RoxygenNote, &p.Suggests,   &p.VignetteBuilder, &p.ByteCompile,
      &p.NeedsCompilation, &p.SystemReqs,  &p.Packaged,   &p.Author,          &p.Repository,
      &p.CustomPath,       &p.OSType,      &p.Readme,     &p.RemoteSha,       &p.Collate,
      &p.BiocViews,        &p.JSONPath,    &p.Filename,   &p.Summary,         &p.ProjectName};
  const std::string_view textKeys[] = {"checksum",
                                       "package",
                                       "type",
                                       "title",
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
                                       "path",
                                       "ostype",
                                       "readme",
                                       "remote_sha",
                                       "collates",
                                       "biocviews",
                                       "jsonpath",
                                       "filename",
                                       "summary",
                                       "project_name"};
  static_assert(std::size(texts) == std::size(textKeys));
  Fields(e, [&](const std::string& k, element v) {
    for (std::size_t i = 0; i < std::size(textKeys); ++i) {
      if (k == textKeys[i]) Read(v, *texts[i]);
    }
    if (k == "source") ReadInt(v, p.Source);
    if (k == "version") Read(v, p.Version);
    if (k == "date") p.Date = ReadTime(v);
    if (k == "date/publication") p.DatePublication = ReadTime(v);
    if (k == "links") List(v, p.Links, ReadLink);
    if (k == "size") ReadInt(v, p.Size);
    if (k == "orig_size") ReadInt(v, p.OrigSize);
    if (k == "r_dep") {
      if (IsNull(v)) {
        p.CustomRDep.reset();
      } else {
        if (v.type() != element_type::OBJECT) throw Refused{};
        auto link = std::make_shared<Link>();
        ReadLink(v, *link);
        p.CustomRDep = link;
      }
    }
  });
}

void ReadAction(element e, Action& a) {
  Fields(e, [&](const std::string& k, element v) {
    if (k == "type") Read(v, a.Type);
    if (k == "name") Read(v, a.Name);
    if (k == "version") Read(v, a.Version);
    if (k == "package") ReadPackage(v, a.Package);
  });
}

// The fields that a checkpoint file and the index share.
template <typename Record>
void ReadHeader(const std::string& k, element v, Record& r) {
  if (k == "license") Read(v, r.License);
  if (k == "version") ReadInt(v, r.Version);
  if (k == "revision") ReadInt(v, r.Revision);
}

Checkpoint ReadCheckpoint(element e) {
  Checkpoint cp;
  Fields(e, [&](const std::string& k, element v) {
    ReadHeader(k, v, cp);
    if (k == "id") Read(v, cp.Id);
    if (k == "published") Read(v, cp.Published);
    if (k == "actions") List(v, cp.Actions, ReadAction);
  });
  return cp;
}

CheckpointIndex ReadIndex(element e) {
  CheckpointIndex index;
  Fields(e, [&](const std::string& k, element v) {
    ReadHeader(k, v, index);
    if (k == "checkpoints") {
      List(v, index.Checkpoints, [](element item, CheckpointIndexEntry& entry) {
        Fields(item, [&](const std::string& ek, element ev) {
          if (ek == "id") Read(ev, entry.Id);
          if (ek == "published") Read(ev, entry.Published);
          if (ek == "size") ReadInt(ev, entry.Size);
          if (ek == "from") Read(ev, entry.From);
          if (ek == "to") Read(ev, entry.To);
        });
      });
    }
  });
  return index;
}

// The deepest nesting of arrays and objects, outside strings.
int Depth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// The records' JSON and version texts, or nothing when reading failed.
template <typename Record>
std::optional<std::string> Fingerprint(const std::optional<Record>& record) {
  if (!record) return std::nullopt;
  auto json = record->ToJson();
  std::string out = json ? *json : "ToJson failed: " + json.error().Message();
  if constexpr (requires { record->Actions; }) {
    for (const auto& a : record->Actions)
      out += "\n" + a.Version.Raw + "\n" + a.Package.Version.Raw;
  }
  return out;
}

template <typename Record, typename Read>
std::optional<Record> DomDecode(simdjson::dom::parser& parser, std::string_view input, Read read,
                                bool& skip) {
  element root;
  const auto error = parser.parse(input.data(), input.size()).get(root);
  if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR) {
    skip = true;
  }
  if (error) return std::nullopt;
  try {
    if (IsNull(root)) return Record{};
    if (root.type() != element_type::OBJECT) return std::nullopt;
    return read(root);
  } catch (const Refused&) {
    return std::nullopt;
  }
}

template <typename Record>
std::optional<Record> Value(util::Result<Record> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = AsText(data, size);
  if (Depth(input) > 400) return 0;
  simdjson::dom::parser parser;
  bool skip = false;

  const auto domCheckpoint = DomDecode<Checkpoint>(parser, input, ReadCheckpoint, skip);
  const auto fast = Value(DecodeCheckpoint(input));
  // The one-action-at-a-time form hands over the same actions.
  std::optional<Checkpoint> streamed;
  std::vector<Action> actions;
  const ActionSink each = [&](const Action* a) {
    if (a == nullptr) actions.clear();
    if (a != nullptr) actions.push_back(*a);
  };
  if (auto cp = detail::DecodeCheckpointBuffer(detail::CopyPadded(input), &each)) {
    Check(cp->Actions.empty());
    streamed = std::move(*cp);
    streamed->Actions = std::move(actions);
  }
  if (!skip) Check(Fingerprint(fast) == Fingerprint(domCheckpoint));
  Check(Fingerprint(fast) == Fingerprint(streamed));

  skip = false;
  const auto domIndex = DomDecode<CheckpointIndex>(parser, input, ReadIndex, skip);
  const auto fastIndex = Value(DecodeCheckpointIndex(input));
  if (!skip) Check(Fingerprint(fastIndex) == Fingerprint(domIndex));
  return 0;
}
