/*
 * Exercises the JSON form of checkpoints and of the checkpoint index, and the helpers on the
 * records they hold. A shared sample text feeds the decoding, round trip, truncation and file
 * tests. Decoding puts text into a checkpoint's storage, which its actions rely on, so the tests
 * also check how long copied records stay valid. File tests write into a temporary directory and
 * compare reading whole with reading one action at a time. The rest covers digests, package
 * identifiers, copying, link equality, action order and the ownership of Text values.
 */
#include "cranifest/metadata/checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using metadata::Action;
using metadata::Checkpoint;
using metadata::Package;

// One action with every key of every record, some in odd letter case, some
// unknown ones, and escapes inside texts.
constexpr std::string_view kCheckpoint = R"json({
  "license": "CC-BY <4.0> & more",
  "Version": 3,
  "REVISION": 65535,
  "id": "2022-07-01",
  "published": "2022-07-01T10:20:30.25+02:00",
  "unknown": {"nested": [1, 2.5e3, "x", true, null, {"deep": []}]},
  "actions": [
    {
      "type": "install",
      "name": "abc",
      "version": "1.0-2",
      "extra": null,
      "package": {
        "source": 1,
        "checksum": "0123abcd",
        "Package": "abc",
        "type": "Package",
        "title": "A \"quoted\" title\twith a tab and \u00e9",
        "version": "1.0-2",
        "date": "2021-05-06T00:00:00Z",
        "authors@r": "person(\"A\", \"B\")",
        "maintainer": "A B <ab@example.org>",
        "url": "https://example.org/abc",
        "bugreports": "https://example.org/abc/issues",
        "description": "Does things.",
        "license": "GPL-2",
        "encoding": "UTF-8",
        "depends": "R (>= 3.5.0)",
        "imports": "stats",
        "lazydata": "true",
        "linkingto": "Rcpp",
        "enhances": "xyz",
        "roxygennote": "7.1.1",
        "suggests": "testthat",
        "vignettebuilder": "knitr",
        "bytecompile": "yes",
        "needscompilation": "no",
        "systemrequirements": "libxml2",
        "packaged": "2021-05-06 10:00:00 UTC; ab",
        "author": "A B",
        "repository": "CRAN",
        "date/publication": "2021-05-07T08:09:10Z",
        "path": "custom",
        "links": [
          {"name": "stats", "operator": 0, "version": "", "type": 0},
          {"NAME": "Rcpp", "Operator": 2, "version": "1.0.0", "type": 3, "raw": "ignored"}
        ],
        "r_dep": {"name": "R", "operator": 2, "version": "3.5.0", "type": 1},
        "size": 12345,
        "orig_size": -1,
        "ostype": "unix",
        "readme": "md",
        "remote_sha": "deadbeef",
        "collates": "a.R b.R",
        "biocviews": "Software",
        "jsonpath": "abc.json",
        "filename": "abc_1.0-2.tar.gz",
        "summary": "Sum",
        "project_name": "proj",
        "action": "not read",
        "unparseddesc": "not read"
      }
    },
    {"type": "delete", "name": "old", "version": null, "package": {"package": "old", "version": null, "checksum": "ff"}},
    null
  ]
}
)json";

// Decodes text that a test expects to be valid. ASSERT macros return without a value and so cannot
// stand in a function with a result. A failure is therefore recorded by EXPECT, and the test goes
// on with an empty checkpoint, which holds no actions to index into.
Checkpoint MustDecode(std::string_view json) {
  auto cp = metadata::DecodeCheckpoint(json);
  EXPECT_TRUE(cp.has_value()) << (cp ? "" : cp.error().Message());
  return cp ? std::move(*cp) : Checkpoint{};
}

TEST(Checkpoint, DecodesEveryKey) {
  Checkpoint cp = MustDecode(kCheckpoint);
  EXPECT_EQ(cp.License, "CC-BY <4.0> & more");
  EXPECT_EQ(cp.Version, 3);
  EXPECT_EQ(cp.Revision, 65535);
  EXPECT_EQ(cp.Id, "2022-07-01");
  EXPECT_EQ(cp.Published.FormatRFC3339().value(), "2022-07-01T10:20:30.25+02:00");
  // The null at the end of the list counts as an action with default fields. The assertion must
  // stop the test here on a shorter list, since the lines below index into it.
  ASSERT_EQ(cp.Actions.size(), 3u);

  const Action& a = cp.Actions[0];
  EXPECT_EQ(a.Type, "install");
  EXPECT_EQ(a.Name, "abc");
  EXPECT_TRUE(a.Version.Set);
  // The dash separates numbers just as the dot does, so "1.0-2" gives 1, 0 and 2.
  EXPECT_EQ(a.Version.Parts, (std::vector<std::int64_t>{1, 0, 2}));

  const Package& p = a.Package;
  EXPECT_EQ(p.Source, 1);
  EXPECT_EQ(p.Checksum, "0123abcd");
  EXPECT_EQ(p.Name, "abc");
  EXPECT_EQ(p.Type, "Package");
  EXPECT_EQ(p.Title, "A \"quoted\" title\twith a tab and \xc3\xa9");
  EXPECT_EQ(p.Version.Raw, "1.0-2");
  EXPECT_EQ(p.Date->FormatRFC3339().value(), "2021-05-06T00:00:00Z");
  EXPECT_EQ(p.AuthorsR, "person(\"A\", \"B\")");
  EXPECT_EQ(p.Maintainer, "A B <ab@example.org>");
  EXPECT_EQ(p.URL, "https://example.org/abc");
  EXPECT_EQ(p.BugReports, "https://example.org/abc/issues");
  EXPECT_EQ(p.Description, "Does things.");
  EXPECT_EQ(p.License, "GPL-2");
  EXPECT_EQ(p.Encoding, "UTF-8");
  EXPECT_EQ(p.Depends, "R (>= 3.5.0)");
  EXPECT_EQ(p.Imports, "stats");
  EXPECT_EQ(p.LazyData, "true");
  EXPECT_EQ(p.LinkingTo, "Rcpp");
  EXPECT_EQ(p.Enhances, "xyz");
  EXPECT_EQ(p.RoxygenNote, "7.1.1");
  EXPECT_EQ(p.Suggests, "testthat");
  EXPECT_EQ(p.VignetteBuilder, "knitr");
  EXPECT_EQ(p.ByteCompile, "yes");
  EXPECT_EQ(p.NeedsCompilation, "no");
  EXPECT_EQ(p.SystemReqs, "libxml2");
  EXPECT_EQ(p.Packaged, "2021-05-06 10:00:00 UTC; ab");
  EXPECT_EQ(p.Author, "A B");
  EXPECT_EQ(p.Repository, "CRAN");
  EXPECT_EQ(p.DatePublication->FormatRFC3339().value(), "2021-05-07T08:09:10Z");
  // The JSON key "path" fills CustomPath, not Path, which names a file on disk and is left out by
  // ToJson.
  EXPECT_EQ(p.CustomPath, "custom");
  ASSERT_EQ(p.Links.size(), 2u);
  EXPECT_EQ(p.Links[1].Name, "Rcpp");
  EXPECT_EQ(p.Links[1].Operator, metadata::LinkOperatorGreaterOrEqual);
  EXPECT_EQ(p.Links[1].Version, "1.0.0");
  EXPECT_EQ(p.Links[1].Type, metadata::LinkTypeLinkingTo);
  EXPECT_EQ(p.Links[1].Raw, "");  // in memory only, never read
  ASSERT_TRUE(p.CustomRDep);
  EXPECT_EQ(p.CustomRDep->Version, "3.5.0");
  EXPECT_EQ(p.Size, 12345);
  EXPECT_EQ(p.OrigSize, -1);
  EXPECT_EQ(p.OSType, "unix");
  EXPECT_EQ(p.Readme, "md");
  EXPECT_EQ(p.RemoteSha, "deadbeef");
  EXPECT_EQ(p.Collate, "a.R b.R");
  EXPECT_EQ(p.BiocViews, "Software");
  EXPECT_EQ(p.JSONPath, "abc.json");
  EXPECT_EQ(p.Filename, "abc_1.0-2.tar.gz");
  EXPECT_EQ(p.Summary, "Sum");
  EXPECT_EQ(p.ProjectName, "proj");
  // The sample has text under the keys "action" and "unparseddesc", yet both fields stay empty
  // because decoding passes over these keys as it does over unknown ones.
  EXPECT_EQ(p.Action, "");
  EXPECT_EQ(p.UnparsedDesc, "");

  // Absent versions, a package without a README, and a null action.
  const Action& del = cp.Actions[1];
  // A null version reads as unset. That differs from version text that fails to parse, which keeps
  // its Raw text and an error.
  EXPECT_FALSE(del.Version.Set);
  EXPECT_FALSE(del.Package.Version.Set);
  EXPECT_EQ(del.Package.Version.Raw, "");
  EXPECT_EQ(del.Package.Readme, "");
  EXPECT_FALSE(del.Package.Date.has_value());
  EXPECT_TRUE(del.Package.Links.empty());
  EXPECT_EQ(cp.Actions[2].Type, "");
}

TEST(Checkpoint, DecodedRecordsOutliveTheInputText) {
  std::string json(kCheckpoint);
  auto cp = metadata::DecodeCheckpoint(json);
  ASSERT_TRUE(cp.has_value());
  // Overwriting the input before releasing it makes any text that still points there show up as a
  // run of x instead of the expected value.
  std::fill(json.begin(), json.end(), 'x');
  json.clear();
  json.shrink_to_fit();
  // A copied action stays valid while a copy of the checkpoint's storage lives.
  Action copy = cp->Actions[0];
  // The storage has to be taken before cp is overwritten, as that assignment drops the
  // checkpoint's own hold on it while copy still relies on it.
  auto storage = cp->Storage;
  *cp = Checkpoint{};
  EXPECT_EQ(copy.Package.Maintainer, "A B <ab@example.org>");
  EXPECT_EQ(copy.Package.Title, "A \"quoted\" title\twith a tab and \xc3\xa9");
}

TEST(Checkpoint, UnparsableVersionStillDecodes) {
  Checkpoint cp = MustDecode(
      R"({"actions":[{"type":"install","name":"b","version":"1.0 beta",
          "package":{"package":"b","version":"1.0 beta","checksum":"c"}}]})");
  // A version that cannot be parsed does not fail the whole checkpoint. The raw text is kept, Set
  // stays false and the reason is stored in Err, so code that uses the field has to test Set
  // before it relies on Parts.
  const auto& v = cp.Actions[0].Package.Version;
  EXPECT_EQ(v.Raw, "1.0 beta");
  EXPECT_FALSE(v.Set);
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->Message(), "Unable to parse version that contains whitespace: '1.0 beta'");
}

// Element ends are found quickly in indented files; layouts that mislead that
// search still decode exactly.
TEST(Checkpoint, DecodesAnyLayoutOfTheActions) {
  const std::string_view layouts[] = {
      // Indented as the writer does.
      "{\"actions\": [\n  {\"name\": \"a\"},\n  {\"name\": \"b\"}\n]}",
      // A nested object closing at the elements' indentation, and a closing
      // line inside the first element that is not its end.
      "{\"actions\": [\n  {\"name\": \"a\", \"x\": {\n  }, \"package\": {\n  \"package\": \"p\"\n  "
      "}\n  },\n  "
      "{\"name\": \"b\"\n  }\n]}",
      // The same line ending an element early, followed by more of it.
      "{\"actions\": [\n  {\"name\": \"a\", \"x\": [{\n  }\n  ]},\n  {\"name\": \"b\"}]}",
      // Differently indented elements, compact ones and CRLF line ends.
      "{\"actions\": [\r\n    {\"name\": \"a\"\r\n    },\r\n  {\"name\": \"b\"}]}",
      "{\"actions\":[{\"name\":\"a\"},{\"name\":\"b\"}]}",
      "{\"actions\": [\n  {\"name\": \"a\"},\n  null, {\"name\": \"b\"}\n]}",
  };
  for (std::string_view json : layouts) {
    auto cp = metadata::DecodeCheckpoint(json);
    ASSERT_TRUE(cp.has_value()) << json << ": " << cp.error().Message();
    // At least two, not exactly two, because the last layout has a null between its named
    // elements. The first and last names then show that both ends of the list were split
    // correctly.
    ASSERT_GE(cp->Actions.size(), 2u) << json;
    EXPECT_EQ(cp->Actions.front().Name, "a") << json;
    EXPECT_EQ(cp->Actions.back().Name, "b") << json;
  }
  // Indented first, compact afterwards: many elements stay quick to find.
  std::string mixed = "{\"actions\": [\n  {\"name\": \"a\"}";
  // The list grows to 1 + 20000 + 1 = 20002 elements, and no line break follows the first one.
  // Scanning the rest of the text for an indented end at each element would take quadratic time
  // here.
  for (int i = 0; i < 20000; ++i) mixed += ", {\"name\": \"x\"}";
  mixed += ", {\"name\": \"b\"}]}";
  auto many = metadata::DecodeCheckpoint(mixed);
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  EXPECT_EQ(many->Actions.size(), 20002u);
  EXPECT_EQ(many->Actions.back().Name, "b");

  // In this layout a nested object closes at the same indentation as the elements do. A split at
  // the first such line would cut the action short before its package name is reached.
  auto nested = metadata::DecodeCheckpoint(layouts[1]);
  EXPECT_EQ(nested->Actions[0].Package.Name, "p");

  // Errors inside an element are still reported for that element.
  auto bad = metadata::DecodeCheckpoint(
      "{\"actions\": [\n  {\"name\": \"a\"\n  },\n  {\"name\": 5\n  }\n]}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("actions[1].name: expected a string"), std::string::npos)
      << bad.error().Message();
  auto unclosed = metadata::DecodeCheckpoint("{\"actions\": [\n  {\"name\": \"a\"\n  }\n");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_NE(unclosed.error().Message().find("unexpected end of input"), std::string::npos)
      << unclosed.error().Message();
}

TEST(Checkpoint, EmptyAndNullInputs) {
  // A null stands for the default at each level tried here: the whole text, the list and single
  // fields.
  for (std::string_view json : {"{}", " null ", "{\"actions\": null}", "{\"actions\": []}",
                                "{\"actions\": [ ], \"license\": null, \"version\": null}"}) {
    auto cp = metadata::DecodeCheckpoint(json);
    ASSERT_TRUE(cp.has_value()) << json << ": " << cp.error().Message();
    EXPECT_TRUE(cp->Actions.empty());
    EXPECT_TRUE(cp->Published.IsZero());
  }
}

TEST(CheckpointIndex, DecodesEntriesInFileOrder) {
  auto index = metadata::DecodeCheckpointIndex(R"({
    "license": "L", "version": 1, "revision": 2, "Other": [[[]]],
    "checkpoints": [
      {"id": "b", "published": "2022-01-02T00:00:00Z", "size": 10,
       "from": "2022-01-01T00:00:00Z", "to": "2022-01-02T23:00:00-05:00"},
      {"ID": "a", "To": "2022-01-01T00:00:00Z", "extra": {}},
      null
    ]})");
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  EXPECT_EQ(index->License, "L");
  EXPECT_EQ(index->Version, 1);
  EXPECT_EQ(index->Revision, 2);
  ASSERT_EQ(index->Checkpoints.size(), 3u);
  EXPECT_EQ(index->Checkpoints[0].Id, "b");
  EXPECT_EQ(index->Checkpoints[0].Size, 10);
  // The snapshot date as the file gives it, in its own zone.
  EXPECT_EQ(index->Checkpoints[0].To.Date(), "2022-01-02");
  EXPECT_EQ(index->Checkpoints[1].Id, "a");
  EXPECT_TRUE(index->Checkpoints[1].Published.IsZero());
  EXPECT_EQ(index->Checkpoints[2].Id, "");
}

TEST(CheckpointIndex, MissingNullOrEmptyListIsEmpty) {
  for (std::string_view json :
       {"{}", "{\"checkpoints\": null}", "{\"checkpoints\": []}", "null", "{\"license\": \"x\"}"}) {
    auto index = metadata::DecodeCheckpointIndex(json);
    ASSERT_TRUE(index.has_value()) << json << ": " << index.error().Message();
    EXPECT_TRUE(index->Checkpoints.empty());
  }
}

// Bad input of every kind fails with a message that names the problem, and
// never crashes.
TEST(Checkpoint, BadInputFailsWithAMessage) {
  // A fragment is part of the expected message, often starting with the path to the bad value,
  // such as actions[1].package.size. The range cases lie just or well outside the field's type:
  // 65536 and -1 for unsigned 16 bits, 256 for unsigned 8 bits, and 40000 for signed 16 bits,
  // whose maximum is 32767.
  struct Case {
    std::string_view json;
    std::string_view fragment;
  } cases[] = {
      {R"({"license": 5})", "license: expected a string, found a number"},
      {R"({"version": 65536})", "version: number 65536 does not fit an unsigned 16-bit integer"},
      {R"({"revision": -1})", "revision: number -1 does not fit an unsigned 16-bit integer"},
      {R"({"version": 1.5})", "number 1.5 is not an integer"},
      {R"({"version": 99999999999999999999999})", "does not fit"},
      {R"({"version": "1"})", "expected a number, found a string"},
      {R"({"published": "2022-07-01"})", "published: parsing time \"2022-07-01\" as RFC 3339"},
      {R"({"published": 20220701})", "published: expected a time string, found a number"},
      {R"({"actions": {}})", "actions: expected an array, found an object"},
      {R"({"actions": [5]})", "actions[0]: expected an object, found a number"},
      {R"({"actions": [{"package": []}]})",
       "actions[0].package: expected an object, found an array"},
      {R"({"actions": [{}, {"package": {"size": "12"}}]})",
       "actions[1].package.size: expected a number, found a string"},
      {R"({"actions": [{"package": {"source": 256}}]})", "does not fit an unsigned 8-bit integer"},
      {R"({"actions": [{"package": {"links": [{"operator": 40000}]}}]})",
       "actions[0].package.links[0].operator: number 40000 does not fit a signed 16-bit integer"},
      {R"({"actions": [{"version": 1}]})", "actions[0].version: expected a version string or null"},
      {R"({"actions": [{"package": {"date": "yesterday"}}]})",
       "actions[0].package.date: parsing time"},
      {R"({"actions": [{"package": {"readme": true}}]})",
       "readme: expected a string, found a boolean"},
      {R"({"actions": [{"type": "install"},]})", "actions[1]: invalid JSON: expected a value"},
      {R"({"actions": [{"type": "install"} {"type": "x"}]})", "expected ',' or ']'"},
      // A superfluous bracket on a line of its own after an invalid element.
      {"{\"actions\": [\n    {\"type\": \"in\": 1}\n    }\n  ]\n}\n", "actions"},
      {R"({"actions": [{"type": "install", "x": [1 2]}]})", "actions[0].x: invalid JSON"},
      {R"({"actions": [{"type": "install", "x": [1, 0x2]}]})", "actions[0].x"},
      {R"({"actions": [{"type": "install", "x": tru}]})", "actions[0].x"},
      {R"({"actions": [{"type": "inst)", "unexpected end of input"},
      {R"({"license": "x")", "unexpected end of input"},
      {R"({"license": "x"} {})", "unexpected content after the top-level value"},
      {R"({"license": "x"}})", "unexpected content after the top-level value"},
      {R"({"license" "x"})", "expected ':'"},
      {R"({license: "x"})", "invalid JSON: expected a string key"},
      {R"([])", "expected an object, found an array"},
      {R"("text")", "expected an object, found a string"},
      {R"(nul)", "invalid JSON"},
      {"", "unexpected end of input"},
      {"{\"license\": \"bad \xff utf-8\"}", "UTF-8"},
      {"{\"actions\": [{\"name\": \"bad \xc3\"}]}", "UTF-8"},
      {"{\"actions\": [{\"name\": \"ctrl \x01\"}]}", "invalid JSON"},
      {R"({"actions": [{"name": "bad \x escape"}]})", "actions[0].name"},
  };
  for (const auto& c : cases) {
    auto cp = metadata::DecodeCheckpoint(c.json);
    ASSERT_FALSE(cp.has_value()) << c.json;
    EXPECT_NE(cp.error().Message().find(c.fragment), std::string::npos)
        << c.json << "\n  got: " << cp.error().Message();
    EXPECT_EQ(cp.error().Message().rfind("decoding checkpoint: ", 0), 0u) << cp.error().Message();
  }
}

TEST(Checkpoint, DeepNestingFailsWithoutCrashing) {
  // The second text below closes all its brackets and is well-formed JSON, so it must be refused
  // for its depth of more than 100000 levels. The others also lack closing brackets. A reader that
  // recursed without a limit could exhaust the stack here, even while skipping the value of an
  // unknown key.
  const std::string deep(100000, '[');
  for (const std::string& json :
       {"{\"x\": " + deep + "}",
        "{\"actions\": [{\"x\": " + deep + std::string(100000, ']') + "}]}",
        "{\"actions\": [" + deep + "]}", deep}) {
    auto cp = metadata::DecodeCheckpoint(json);
    EXPECT_FALSE(cp.has_value());
  }
  auto index = metadata::DecodeCheckpointIndex("{\"checkpoints\": [{\"x\": " + deep + "}]}");
  EXPECT_FALSE(index.has_value());
}

TEST(Checkpoint, IndexBadInput) {
  // For integer fields the notation decides, not the value: 1e3 equals 1000 but is refused. The
  // sample checkpoint has 2.5e3 under an unknown key and still decodes.
  struct Case {
    std::string_view json, fragment;
  } cases[] = {
      {R"({"checkpoints": [{"to": "2022-01-01"}]})", "checkpoints[0].to: parsing time"},
      {R"({"checkpoints": [{"size": 1e3}]})", "checkpoints[0].size: number 1e3 is not an integer"},
      {R"({"checkpoints": "x"})", "checkpoints: expected an array, found a string"},
      {R"({"version": 70000})", "version: number 70000 does not fit"},
      {R"({"checkpoints": [})", "invalid JSON"},
      {R"([1])", "expected an object, found an array"},
      {R"({} x)", "unexpected content after the top-level value"},
      // A colon where a comma belongs, after a text and after a number.
      {R"({"license": "L": {"a": 1}})", "invalid JSON"},
      {R"({"x": 1: 2, "checkpoints": []})", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto index = metadata::DecodeCheckpointIndex(c.json);
    ASSERT_FALSE(index.has_value()) << c.json;
    EXPECT_NE(index.error().Message().find(c.fragment), std::string::npos)
        << c.json << "\n  got: " << index.error().Message();
  }
}

TEST(Checkpoint, TruncationAtEveryByteFailsCleanly) {
  const std::string json(kCheckpoint);
  // The sample ends with a line break after its last brace. Stopping before that brace keeps the
  // object unclosed in each prefix tried; a prefix that included it would be complete JSON and
  // decode.
  const std::size_t end = json.find_last_of('}');
  for (std::size_t n = 0; n < end; ++n) {
    auto cp = metadata::DecodeCheckpoint(std::string_view(json).substr(0, n));
    EXPECT_FALSE(cp.has_value()) << "accepted a prefix of " << n << " bytes";
  }
}

TEST(Checkpoint, ToJsonOfAnEmptyCheckpoint) {
  Checkpoint cp;
  cp.License = "a<b>&c";
  // The writer keeps <, > and & as they are, gives a zero time as year 1 and an empty action list
  // as null, and ends with a line break.
  EXPECT_EQ(cp.ToJson().value(),
            "{\n"
            "  \"license\": \"a<b>&c\",\n"
            "  \"version\": 0,\n"
            "  \"revision\": 0,\n"
            "  \"id\": \"\",\n"
            "  \"published\": \"0001-01-01T00:00:00Z\",\n"
            "  \"actions\": null\n"
            "}\n");
}

TEST(Checkpoint, ToJsonOmitsEmptyFieldsAndKeepsTheOrder) {
  Checkpoint cp;
  cp.Id = "x";
  cp.Version = 1;
  // Trailing zeros of the fraction are dropped on output, so .100 is written as .1, while the
  // offset -04:00 stays.
  cp.Published = metadata::ParseRFC3339("2022-07-01T00:00:00.100-04:00").value();
  Action a;
  a.Type = "install";
  a.Name = "p";
  // This sets the version of the action, not that of its package, which stays unset and is written
  // as null.
  a.Version = version::ParseNewVersion("2.0").value();
  a.Package.Checksum = "cc";
  a.Package.Name = "p";
  a.Package.Readme = "Rmd";
  a.Package.Date = metadata::ParseRFC3339("2020-01-01T00:00:00Z").value();
  a.Package.Path = "never/written";
  cp.Actions.push_back(a);
  // Empty package fields are not all treated alike. Empty texts, a source of 0 and absent dates
  // vanish, but version, links, size and orig_size are written as null or 0. Path is missing from
  // the output although it is set.
  EXPECT_EQ(cp.ToJson().value(),
            R"({
  "license": "",
  "version": 1,
  "revision": 0,
  "id": "x",
  "published": "2022-07-01T00:00:00.1-04:00",
  "actions": [
    {
      "type": "install",
      "name": "p",
      "version": "2.0",
      "package": {
        "checksum": "cc",
        "package": "p",
        "version": null,
        "date": "2020-01-01T00:00:00Z",
        "links": null,
        "size": 0,
        "orig_size": 0,
        "readme": "Rmd"
      }
    }
  ]
}
)");
}

TEST(Checkpoint, ToJsonFailsForTimesItCannotWrite) {
  Checkpoint cp;
  // 400000000000 seconds after 1970 is about 12675 years, which lands near the year 14645. RFC
  // 3339 has room for four digits of the year, so the time has no text form and the whole output
  // fails.
  cp.Published = metadata::Time::FromUnix(400000000000);
  auto json = cp.ToJson();
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().Message().rfind("Unable to generate JSON output. ", 0), 0u);
}

TEST(Checkpoint, RoundTripKeepsEveryWrittenField) {
  Checkpoint first = MustDecode(kCheckpoint);
  auto written = first.ToJson();
  ASSERT_TRUE(written.has_value()) << written.error().Message();
  // The second output is compared with the first output, not with the sample, because the sample
  // has unknown keys, odd letter case and a layout of its own that writing does not reproduce.
  Checkpoint second = MustDecode(*written);
  auto rewritten = second.ToJson();
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(*written, *rewritten);

  const Package& p = second.Actions[0].Package;
  EXPECT_EQ(p.Title, first.Actions[0].Package.Title);
  EXPECT_EQ(p.Source, 1);
  EXPECT_EQ(p.OrigSize, -1);
  EXPECT_EQ(p.Links.size(), 2u);
  EXPECT_TRUE(p.Links[1].Equals(first.Actions[0].Package.Links[1]));
  EXPECT_TRUE(p.CustomRDep->Equals(*first.Actions[0].Package.CustomRDep));
  EXPECT_TRUE(p.DatePublication->Equal(*first.Actions[0].Package.DatePublication));
  EXPECT_EQ(second.Published.Offset(), 2 * 3600);
  EXPECT_EQ(second.License, "CC-BY <4.0> & more");
  EXPECT_NE(written->find("CC-BY <4.0> & more"), std::string::npos);
  EXPECT_EQ(second.Actions.size(), 3u);
}

TEST(CheckpointIndex, RoundTrip) {
  metadata::CheckpointIndex index;
  index.License = "L";
  index.Version = 2;
  for (int i = 0; i < 3; ++i) {
    metadata::CheckpointIndexEntry e;
    e.Id = "id" + std::to_string(i);
    e.Size = i * 100;
    // The last argument is the offset in seconds, here five hours behind UTC. With i = 2 the day
    // is 1 + 2 = 3, which gives the date 2022-01-03 checked below.
    e.To = metadata::Time::FromCivil(2022, 1, 1 + i, 0, 0, 0, 0, -5 * 3600);
    index.Checkpoints.push_back(e);
  }
  auto json = index.ToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->back(), '\n');
  auto back = metadata::DecodeCheckpointIndex(*json);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Checkpoints.size(), 3u);
  EXPECT_EQ(back->Checkpoints[2].Id, "id2");
  EXPECT_EQ(back->Checkpoints[2].Size, 200);
  EXPECT_EQ(back->Checkpoints[2].To.Date(), "2022-01-03");
  EXPECT_EQ(back->ToJson().value(), *json);
  EXPECT_EQ(metadata::CheckpointIndex{}.ToJson().value(),
            "{\n  \"license\": \"\",\n  \"version\": 0,\n  \"revision\": 0,\n  \"checkpoints\": "
            "null\n}\n");
}

// Gives a test a directory of its own and removes it with its contents afterwards. GoogleTest
// takes the suite name from the fixture name in TEST_F, so the aliases ReadFiles and PackageSha256
// let two suites share this class.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test program apart, and the test name keeps the
    // tests of a suite apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vntl-metadata-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, std::string_view content) {
    const auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // flushed before the caller opens the path. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

using ReadFiles = TempDir;

TEST_F(ReadFiles, ReadsWholeFilesAndReportsFileErrors) {
  auto cp = metadata::ReadCheckpointFile(Write("c.json", kCheckpoint));
  ASSERT_TRUE(cp.has_value()) << cp.error().Message();
  EXPECT_EQ(cp->Actions[0].Package.Name, "abc");

  auto index =
      metadata::ReadCheckpointIndexFile(Write("i.json", R"({"checkpoints":[{"id":"x"}]})"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->Checkpoints[0].Id, "x");

  auto missing = metadata::ReadCheckpointFile((dir_ / "missing.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir_ / "missing.json").string() + ": No such file or directory");
  EXPECT_TRUE(
      metadata::ReadCheckpointIndexFile((dir_ / "missing.json").string()).error().IsNotExist());

  // Reading a directory must fail, yet not look like a missing file, as callers can tell the two
  // apart by IsNotExist.
  auto directory = metadata::ReadCheckpointFile(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(directory.error().IsNotExist());

  auto empty = metadata::ReadCheckpointFile(Write("empty.json", ""));
  EXPECT_FALSE(empty.has_value());
}

// Read one action at a time, a checkpoint hands over the same actions as when
// read whole, keeps none, and fails alike.
TEST_F(ReadFiles, ActionsOneAtATime) {
  struct Case {
    std::string_view json;
    std::vector<std::string> names;  // of the actions handed over last
  } cases[] = {
      {kCheckpoint, {"abc", "old", ""}},
      {R"({"actions": null})", {}},
      {R"({"actions": [{"name": "a"}], "id": "x", "actions": [{"name": "b"}, null]})", {"b", ""}},
      {R"({"actions": [{"name": "a"}], "actions": []})", {}},
      {R"({"actions": [{"name": "a"}], "actions": null})", {}},
      {"{\"actions\": [\n  {\"name\": \"a\", \"x\": [{\n  }\n  ]},\n  {\"name\": \"b\"}]}",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    const std::string path = Write("c.json", c.json);
    std::vector<std::string> names;
    int starts = 0;
    // A null pointer marks the start of an action list, and whatever was handed over before is
    // void from then on. In the third case the calls are null, "a", null, "b" and the unnamed
    // action, which leaves "b" and "". A later null or empty list has to send the marker as well,
    // or "a" would remain.
    auto cp = metadata::ReadCheckpointFile(path, [&](const Action* action) {
      if (action == nullptr) {
        ++starts;
        names.clear();
      } else {
        names.emplace_back(action->Name);
      }
    });
    ASSERT_TRUE(cp.has_value()) << c.json << ": " << cp.error().Message();
    // Actions given to the callback are not stored in the checkpoint; other fields, such as Id,
    // are still filled.
    EXPECT_TRUE(cp->Actions.empty()) << c.json;
    EXPECT_EQ(names, c.names) << c.json;
    auto whole = metadata::ReadCheckpointFile(path);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->Actions.size(), names.size()) << c.json;
    EXPECT_EQ(whole->Id, cp->Id);
  }
  const std::string bad = Write("bad.json", R"({"actions": [{}, {"package": {"size": "12"}}]})");
  // The error has to be the same, path included, even though a good action comes before the bad
  // one and can be handed over before the error is met.
  auto streamed = metadata::ReadCheckpointFile(bad, [](const Action*) {});
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().Message(), metadata::ReadCheckpointFile(bad).error().Message());
}

using PackageSha256 = TempDir;

TEST_F(PackageSha256, DigestsTheFileAtPath) {
  Package p;
  p.Path = Write("abc.tar.gz", "abc");
  EXPECT_EQ(p.Sha256().value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  p.Path = Write("big", std::string(200000, 'a'));
  EXPECT_EQ(p.Sha256().value().size(), 64u);
  p.Path = (dir_ / "nope").string();
  auto missing = p.Sha256();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(Package, Names) {
  Package p;
  p.Name = "abc";
  p.Checksum = "0a1b";
  EXPECT_EQ(p.PathName(), "abc");
  EXPECT_EQ(p.PathChecksum(), "0a1b");
  EXPECT_EQ(p.ExtendedId(), "0a1b");
  // With Source 0 the extended id is the checksum followed directly by CustomPath, without a
  // separator: "0a1b" and "x" give "0a1bx". PathName and PathChecksum put CustomPath in front
  // instead, with a slash between.
  p.CustomPath = "x";
  EXPECT_EQ(p.PathName(), "x/abc");
  EXPECT_EQ(p.PathChecksum(), "x/0a1b");
  EXPECT_EQ(p.ExtendedId(), "0a1bx");

  Package s;
  // With Source 1 the extended id joins name, version, original size and CustomPath by dashes and
  // needs no checksum. The last dash stays when CustomPath is empty.
  s.Source = 1;
  s.Name = "abc";
  s.Version = version::ParseNewVersion("1.0").value();
  s.OrigSize = 42;
  EXPECT_EQ(s.ExtendedId(), "abc-1.0-42-");
  s.CustomPath = "cp";
  EXPECT_EQ(s.ExtendedId(), "abc-1.0-42-cp");
}

TEST(Package, CopyAndCopyBasicInfo) {
  Package p;
  p.Name = "abc";
  p.Title = "T";
  p.Checksum = "c";
  p.Readme = "md";
  p.Repository = "CRAN";
  p.Size = 5;
  p.OrigSize = 6;
  p.Source = 2;
  p.Path = "/p";
  p.CustomPath = "cp";
  p.UnparsedDesc = "Package: abc";
  p.Version = version::ParseNewVersion("1.0").value();
  p.Links.push_back({});
  p.CustomRDep = std::make_shared<metadata::Link>();
  p.Date = metadata::Time::FromUnix(0);
  p.Replaces = std::make_shared<Package>();

  // The copy is shallow for members behind shared pointers: CustomRDep and Replaces point to the
  // same objects in both packages, so a change to one of those objects shows in both. Plain fields
  // like Title are independent.
  Package copy = p.Copy();
  EXPECT_EQ(copy.Title, "T");
  EXPECT_EQ(copy.CustomRDep, p.CustomRDep);  // shared
  EXPECT_EQ(copy.Replaces, p.Replaces);
  copy.Title = "changed";
  EXPECT_EQ(p.Title, "T");

  // This works in place: p keeps its identity, sizes, paths, version and unparsed text but loses
  // fields such as the title, links and dates, and its hold on the shared objects. Call Copy first
  // if the full record is still needed.
  p.CopyBasicInfo();
  EXPECT_EQ(p.Name, "abc");
  EXPECT_EQ(p.Checksum, "c");
  EXPECT_EQ(p.Readme, "md");
  EXPECT_EQ(p.Repository, "CRAN");
  EXPECT_EQ(p.Size, 5);
  EXPECT_EQ(p.OrigSize, 6);
  EXPECT_EQ(p.Source, 2);
  EXPECT_EQ(p.Path, "/p");
  EXPECT_EQ(p.CustomPath, "cp");
  EXPECT_EQ(p.UnparsedDesc, "Package: abc");
  EXPECT_TRUE(p.Version.Set);
  EXPECT_EQ(p.Title, "");
  EXPECT_TRUE(p.Links.empty());
  EXPECT_FALSE(p.CustomRDep);
  EXPECT_FALSE(p.Date);
  EXPECT_FALSE(p.Replaces);
}

TEST(Package, GetDatePrefersThePublicationDate) {
  Package p;
  EXPECT_FALSE(p.GetDate().has_value());
  p.Date = metadata::Time::FromUnix(100);
  EXPECT_EQ(p.GetDate()->Unix(), 100);
  p.DatePublication = metadata::Time::FromUnix(200);
  EXPECT_EQ(p.GetDate()->Unix(), 200);
}

TEST(Link, EqualsIgnoresRaw) {
  metadata::Link a{"Rcpp", "Rcpp (>= 1.0)", "1.0", metadata::LinkOperatorGreaterOrEqual,
                   metadata::LinkTypeImports};
  metadata::Link b = a;
  b.Raw = "something else";
  EXPECT_TRUE(a.Equals(b));
  b.Version = "1.1";
  EXPECT_FALSE(a.Equals(b));
  // b starts again from a before each further change, so that one differing field at a time
  // decides the result.
  b = a;
  b.Type = metadata::LinkTypeDepends;
  EXPECT_FALSE(a.Equals(b));
  b = a;
  b.Operator = metadata::LinkOperatorLess;
  EXPECT_FALSE(a.Equals(b));
}

Action MakeAction(std::string_view name, std::string_view type, std::string_view ver) {
  Action a;
  a.Type = type;
  a.Package.Name = name;
  a.Package.Version = version::ParseNewVersion(ver).value_or(version::Version{});
  return a;
}

TEST(ActionOrder, NamesThenTypesThenVersions) {
  // The name decides first, then the type, then the version. Types rank from install over update
  // to the archive types and then delete. Names compare by bytes, so "B" (66) precedes "a" (97).
  // "1.2" and "1.02" have the same numbers and neither is less than the other, hence false both
  // ways.
  struct Case {
    Action a, b;
    bool less;
  } cases[] = {
      {MakeAction("a", "delete", "9"), MakeAction("b", "install", "1"), true},
      {MakeAction("B", "install", "1"), MakeAction("a", "install", "1"), true},  // bytes
      {MakeAction("p", "install", "1.0"), MakeAction("p", "install", "1.1"), true},
      {MakeAction("p", "install", "1.1"), MakeAction("p", "install", "1.0"), false},
      {MakeAction("p", "install", "1.2"), MakeAction("p", "install", "1.02"), false},
      {MakeAction("p", "install", "1.02"), MakeAction("p", "install", "1.2"), false},
      {MakeAction("p", "install", "2.0"), MakeAction("p", "update", "1.0"), true},
      {MakeAction("p", "update", "2.0"), MakeAction("p", "delete", "1.0"), true},
      {MakeAction("p", "update", "1.0"), MakeAction("p", "archive", "1.0"), true},
      {MakeAction("p", "archive_only", "1.0"), MakeAction("p", "delete", "1.0"), true},
      {MakeAction("p", "delete", "1.0"), MakeAction("p", "install", "2.0"), false},
      {MakeAction("p", "install", "1.0"), MakeAction("p", "install", "1.0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata::ActionLess(c.a, c.b), c.less)
        << c.a.Package.Name << "/" << c.a.Type << "/" << c.a.Package.Version.Raw << " vs "
        << c.b.Package.Name << "/" << c.b.Type << "/" << c.b.Package.Version.Raw;
  }
}

TEST(ActionOrder, SortsMixedListsSafely) {
  // Types of the same rank, unset versions and equal numbers together: the
  // order must stay a strict weak order so that sorting is well defined.
  std::mt19937 rng(7);
  const char* names[] = {"a", "b"};
  const char* types[] = {"install", "update", "archive", "archive_only", "delete", "other"};
  const char* versions[] = {"", "1.0", "1.00", "1.0.0", "2", "0.9", "1.0 beta"};
  metadata::ActionList actions;
  // The generator is seeded with a constant, so a failure can be repeated with the same list.
  for (int i = 0; i < 2000; ++i) {
    actions.push_back(MakeAction(names[rng() % 2], types[rng() % 6], versions[rng() % 7]));
  }
  metadata::ActionList sorted = actions;
  // ActionLess is tried with std::sort on a copy, so that a fault in the order shows apart from
  // one in SortActions. Actions that rank equal may end in any order, so the lists are checked
  // with is_sorted rather than against each other.
  std::sort(sorted.begin(), sorted.end(), metadata::ActionLess);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), metadata::ActionLess));
  metadata::SortActions(actions);
  EXPECT_TRUE(std::is_sorted(actions.begin(), actions.end(), metadata::ActionLess));
  EXPECT_EQ(actions.front().Package.Name, "a");
  EXPECT_EQ(actions.front().Type, "install");
}

TEST(Text, OwnsAssignedAndBorrowsDecoded) {
  std::string source = "hello";
  metadata::Text owned = source;
  // Changing the source after the assignment tells owning from borrowing: owned still reads
  // "hello", while the Text borrowed below reads the changed "jello".
  source[0] = 'j';
  EXPECT_EQ(owned, "hello");
  EXPECT_TRUE(owned.owned());
  metadata::Text copy = owned;
  EXPECT_EQ(copy, "hello");
  EXPECT_NE(copy.data(), owned.data());
  // A borrowed Text points at the characters of source and makes no copy, so source has to outlive
  // it and keep its buffer.
  metadata::Text borrowed = metadata::Text::Borrow(source);
  EXPECT_FALSE(borrowed.owned());
  EXPECT_EQ(borrowed, "jello");
  metadata::Text moved = std::move(owned);
  EXPECT_EQ(moved, "hello");
  EXPECT_EQ(fmt::format("<{}>", moved), "<hello>");
  EXPECT_TRUE(metadata::Text() == "");
  EXPECT_TRUE(metadata::Text("a") < std::string("b"));
}

}  // namespace
