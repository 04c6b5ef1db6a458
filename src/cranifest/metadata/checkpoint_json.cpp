// Writing checkpoint files and checkpoint indexes: keys in field order,
// two-space indentation, <, > and & left as they are, a final line feed.

#include <nlohmann/json.hpp>

#include "cranifest/metadata/checkpoint.h"
#include "util/json_text.h"

namespace metadata {

namespace {

using ojson = nlohmann::ordered_json;

// Thrown inside this file only, for a value that cannot be written; turned
// into the writer's error before it leaves.
struct WriteError {
  std::string message;
};

// Throws instead of returning an error, so that the value builders below can be nested as plain
// expressions; both ToJson methods catch the WriteError and return it as a util::Error.
std::string TimeText(const Time& t) {
  auto text = t.FormatRFC3339();
  if (!text) throw WriteError{text.error().Message()};
  return *text;
}

ojson TextValue(const Text& t) { return ojson(t.str()); }

// An unset version is written as null, a set one as its Raw text rather than its parsed parts.
ojson VersionValue(const version::Version& v) {
  if (!v.Set) return nullptr;
  return v.Raw;
}

ojson LinkValue(const Link& l) {
  ojson j = ojson::object();
  j["name"] = TextValue(l.Name);
  j["operator"] = l.Operator;
  j["version"] = TextValue(l.Version);
  j["type"] = l.Type;
  return j;
}

// An ordered_json keeps keys in the order they are inserted, so the order of these statements is
// the order in the file. Checksum, version, links, size and orig_size are written even when empty
// or zero; the other keys appear only when they hold something.
ojson PackageValue(const Package& p) {
  ojson j = ojson::object();
  auto text = [&j](const char* key, const Text& t) {
    if (!t.empty()) j[key] = TextValue(t);
  };
  // Zero can be left out because a missing key reads back as zero.
  if (p.Source != 0) j["source"] = p.Source;
  j["checksum"] = TextValue(p.Checksum);
  text("package", p.Name);
  text("type", p.Type);
  text("title", p.Title);
  j["version"] = VersionValue(p.Version);
  if (p.Date) j["date"] = TimeText(*p.Date);
  text("authors@r", p.AuthorsR);
  text("maintainer", p.Maintainer);
  text("url", p.URL);
  text("bugreports", p.BugReports);
  text("description", p.Description);
  text("license", p.License);
  text("encoding", p.Encoding);
  text("depends", p.Depends);
  text("imports", p.Imports);
  text("lazydata", p.LazyData);
  text("linkingto", p.LinkingTo);
  text("enhances", p.Enhances);
  text("roxygennote", p.RoxygenNote);
  text("suggests", p.Suggests);
  text("vignettebuilder", p.VignetteBuilder);
  text("bytecompile", p.ByteCompile);
  text("needscompilation", p.NeedsCompilation);
  text("systemrequirements", p.SystemReqs);
  text("packaged", p.Packaged);
  text("author", p.Author);
  text("repository", p.Repository);
  if (p.DatePublication) j["date/publication"] = TimeText(*p.DatePublication);
  text("path", p.CustomPath);
  // An empty list is written as null, not as [].
  if (p.Links.empty()) {
    j["links"] = nullptr;
  } else {
    ojson links = ojson::array();
    for (const Link& l : p.Links) links.push_back(LinkValue(l));
    j["links"] = std::move(links);
  }
  if (p.CustomRDep) j["r_dep"] = LinkValue(*p.CustomRDep);
  j["size"] = p.Size;
  j["orig_size"] = p.OrigSize;
  text("ostype", p.OSType);
  text("readme", p.Readme);
  text("remote_sha", p.RemoteSha);
  text("collates", p.Collate);
  text("biocviews", p.BiocViews);
  text("jsonpath", p.JSONPath);
  text("filename", p.Filename);
  text("summary", p.Summary);
  text("project_name", p.ProjectName);
  return j;
}

ojson ActionValue(const Action& a) {
  ojson j = ojson::object();
  j["type"] = TextValue(a.Type);
  j["name"] = TextValue(a.Name);
  j["version"] = VersionValue(a.Version);
  j["package"] = PackageValue(a.Package);
  return j;
}

std::string Dump(const ojson& j) {
  // The third argument turns ASCII escaping off, so other characters stay as UTF-8; bytes that are
  // not valid UTF-8 become U+FFFD instead of making dump throw.
  std::string out = j.dump(2, ' ', false, ojson::error_handler_t::replace);
  // Line and paragraph separators are escaped even when HTML characters are
  // not, so that the output is also valid JavaScript.
  util::EscapeJsonLineSeparators(out);
  return out;
}

// Appends `json` (an indented document) as an element `indent` spaces deep.
void AppendIndented(std::string& out, std::string_view json, std::size_t indent) {
  // Line feeds inside strings are escaped in the dump, so a raw one only separates lines of layout
  // and padding after it cannot alter a text. With an indent of 4, a member that Dump set in by
  // two spaces ends up at six.
  const std::string pad(indent, ' ');
  out += pad;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = json.find('\n', start);
    if (nl == std::string_view::npos) {
      // Dump's text has no final line feed, so the last line gets no padding after it and the
      // caller can put a comma directly behind it.
      out.append(json.substr(start));
      return;
    }
    out.append(json.substr(start, nl + 1 - start));
    out += pad;
    start = nl + 1;
  }
}

util::Error OutputError(std::string_view reason) {
  return util::Error(fmt::format("Unable to generate JSON output. {}", reason));
}

}  // namespace

util::Result<std::string> Checkpoint::ToJson() const {
  std::string out;
  try {
    ojson head = ojson::object();
    head["license"] = License;
    head["version"] = Version;
    head["revision"] = Revision;
    head["id"] = Id;
    head["published"] = TimeText(Published);
    // This must stay the last key, because its value is cut off the end of the dump by length,
    // without a search.
    head["actions"] = nullptr;
    std::string headText = Dump(head);
    // The actions are written one at a time into the place of the null, so
    // that a large checkpoint never exists as one JSON tree.
    const std::string placeholder = "\"actions\": null\n}";
    if (Actions.empty()) {
      out = std::move(headText);
    } else {
      // Drops the last 17 characters: the key, its null, the line feed and the closing brace. The
      // two spaces before the key remain and indent the "actions" appended next.
      out = headText.substr(0, headText.size() - placeholder.size());
      out += "\"actions\": [\n";
      for (std::size_t i = 0; i < Actions.size(); ++i) {
        if (i > 0) out += ",\n";
        // The tree and dump of an action are temporaries, gone before the next one is built. Four
        // spaces is the depth of an array element under a top-level key.
        AppendIndented(out, Dump(ActionValue(Actions[i])), 4);
      }
      out += "\n  ]\n}";
    }
    out += '\n';
  } catch (const WriteError& e) {
    return std::unexpected(OutputError(e.message));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(OutputError(e.what()));
  }
  return out;
}

util::Result<std::string> CheckpointIndex::ToJson() const {
  try {
    ojson j = ojson::object();
    j["license"] = License;
    j["version"] = Version;
    j["revision"] = Revision;
    // Unlike the actions of a checkpoint, the entries are gathered in one tree and dumped
    // together.
    if (Checkpoints.empty()) {
      j["checkpoints"] = nullptr;
    } else {
      ojson list = ojson::array();
      for (const CheckpointIndexEntry& e : Checkpoints) {
        ojson entry = ojson::object();
        entry["id"] = e.Id;
        // One time that cannot be formatted, in whichever entry, abandons the whole index, since
        // the exception leaves the loop.
        entry["published"] = TimeText(e.Published);
        entry["size"] = e.Size;
        entry["from"] = TimeText(e.From);
        entry["to"] = TimeText(e.To);
        list.push_back(std::move(entry));
      }
      j["checkpoints"] = std::move(list);
    }
    return Dump(j) + "\n";
  } catch (const WriteError& e) {
    return std::unexpected(OutputError(e.message));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(OutputError(e.what()));
  }
}

}  // namespace metadata
