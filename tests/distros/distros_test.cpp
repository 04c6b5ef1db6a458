/*
 * Checks the catalogue of distributions and the R build images that belong to them: the built-in
 * table, its lookups, its JSON form and its download over HTTP. A list starts from the built-in
 * data or from a JSON document, and its images are then indexed by name and tag for GetSystem and
 * BestSystemMatch. Which entries offer binaries is decided by the names passed to NewDistroList,
 * not by the JSON. The download tests run against a local server that each case starts and stops.
 */
#include "distros/distros.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reduces entries to their names in list order, so that matchers such as ElementsAre check order
// as well as content.
std::vector<std::string> names(const std::vector<distros::Distro>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Name);
  return out;
}

// These are the names in the order LinuxDistributions returns them. The entry rhel7 is absent
// although it appears among the enabled binaries.
const std::vector<std::string> kLinux = {"centos7",     "centos8",    "opensuse15", "opensuse152",
                                         "opensuse153", "opensuse42", "xenial",     "bionic",
                                         "focal",       "jammy"};

// Of the 18 entries, 17 have binaries enabled and macOS is the one left out.
TEST(DistroList, BuiltinWithEveryDistributionEnabled) {
  auto list = distros::NewDistroList({"all"});
  EXPECT_THAT(list->RVersions(), ElementsAre("3.4", "3.5", "3.6", "4.0", "4.1", "4.2"));
  EXPECT_THAT(list->LinuxDistributions(), ElementsAreArray(kLinux));
  auto enabled = names(list->BinariesEnabled());
  EXPECT_EQ(enabled.size(), 17u);
  EXPECT_EQ(std::ranges::count(enabled, "macOS"), 0);
  EXPECT_EQ(list->All().size(), 18u);
  EXPECT_EQ(list->All(), distros::BuiltinDistros());

  // 89 images, each found under its name and its tag, with its entry's data.
  std::size_t images = 0;
  for (const auto& [entry, versions] : distros::BuiltinImages()) {
    for (const auto& [image, rver] : versions) {
      ++images;
      // Lookup by full image name and by the tag after the colon must reach the same system, so a
      // tag shared by two images would make one of them fail here.
      auto byImage = list->GetSystem(image);
      auto byTag = list->GetSystem(distros::dockerTag(image));
      ASSERT_TRUE(byImage.has_value()) << image;
      ASSERT_TRUE(byTag.has_value()) << image;
      EXPECT_EQ(byImage->Name, entry);
      EXPECT_EQ(byImage->RVersion.String(), rver.String());
      EXPECT_EQ(byTag->Tag, byImage->Tag);
    }
  }
  EXPECT_EQ(images, 89u);
}

// The word all is special only in lower case and on its own. ALL matches no entry, so nothing is
// enabled, and next to centos7 the word adds nothing, leaving just the group of centos7.
TEST(DistroList, OnlyTheSingleNameAllKeepsTheTableFlags) {
  for (const auto& configured :
       std::vector<std::vector<std::string>>{{"ALL"}, {"all", "centos7"}}) {
    auto list = distros::NewDistroList(configured);
    auto enabled = names(list->BinariesEnabled());
    if (configured.size() == 1) {
      EXPECT_TRUE(enabled.empty());
    } else {
      EXPECT_THAT(enabled, ElementsAre("centos7", "rhel7"));
    }
  }
}

// Naming centos7 also enables the binaries of rhel7. DistroEnabled answers a different question:
// focal is true without being configured, and rhel7 is false although its binaries are enabled.
// Its keys are entry names or image tags, matched with regard to case.
TEST(DistroList, ConfiguredNamesEnableTheirBinaryGroup) {
  auto list = distros::NewDistroList({"centos7"});
  EXPECT_THAT(names(list->BinariesEnabled()), ElementsAre("centos7", "rhel7"));
  for (const char* name : {"centos7", "focal", "4.2-focal", "windows", "3.1-win"}) {
    EXPECT_TRUE(list->DistroEnabled(name)) << name;
  }
  for (const char* name : {"rhel7", "macOS", "Focal", "all"}) {
    EXPECT_FALSE(list->DistroEnabled(name)) << name;
  }
}

TEST(DistroList, GetSystem) {
  auto list = distros::NewDistroList({"all"});
  // A bare entry name resolves to one particular image, here the 3.5 build and not the newest one.
  // Callers who need a given R version must use a tag such as 4.2-jammy.
  auto focal = list->GetSystem("focal");
  ASSERT_TRUE(focal.has_value());
  EXPECT_EQ(focal->Tag, "3.5-focal");
  EXPECT_EQ(focal->RVersion.String(), "3.5.3");
  EXPECT_EQ(focal->String(), "linux-ubuntu-20.04_3.5.3");
  EXPECT_FALSE(focal->Validate);
  EXPECT_EQ(focal->Architecture, "");

  auto windows = list->GetSystem("windows");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->Tag, "3.5-win");
  EXPECT_EQ(windows->OS, "windows");

  // Both names are entries of the catalogue, but being listed is not enough to be found as a
  // system.
  EXPECT_FALSE(list->GetSystem("rhel7").has_value());
  EXPECT_FALSE(list->GetSystem("macOS").has_value());
  EXPECT_FALSE(list->MustGetSystem("no-such-key").has_value());
  EXPECT_TRUE(list->MustGetSystem("4.2-jammy").has_value());
}

// Leaves Architecture empty, as the catalogue systems do, which the matching below depends on.
sysreqs::System ubuntu2004() {
  sysreqs::System s;
  s.OS = "linux";
  s.Distribution = "ubuntu";
  s.Release = "20.04";
  return s;
}

// Major and minor must agree while the patch may differ, so 3.5.9 still finds the 3.5 image. A
// request for 4.3.0 or for an unset version gives an empty tag together with no system.
TEST(DistroList, BestSystemMatch) {
  auto list = distros::NewDistroList({"all"});
  sysreqs::System focal = ubuntu2004();
  struct Case {
    util::Version rver;
    std::string tag;
  };
  for (const Case& c :
       {Case{util::NewVersion(4, 0, 5), "4.0-focal"}, Case{util::NewVersion(4, 0, 2), "4.0-focal"},
        Case{util::NewVersion(3, 5, 9), "3.5-focal"}, Case{util::NewVersion(4, 3, 0), ""},
        Case{util::Version{}, ""}}) {
    auto [tag, sys] = list->BestSystemMatch(focal, c.rver);
    EXPECT_EQ(tag, c.tag) << c.rver.String();
    EXPECT_EQ(sys.has_value(), !c.tag.empty());
    if (sys) {
      EXPECT_TRUE(sys->Equals(focal));
    }
  }
  // Architecture takes part in the match, so filling it in rules out the catalogue entry that
  // matched a moment ago.
  sysreqs::System withArch = focal;
  withArch.Architecture = "amd64";
  EXPECT_EQ(list->BestSystemMatch(withArch, util::NewVersion(4, 0, 5)).first, "");
}

TEST(DistroList, BestSystemMatchPrefersTheHighestPatch) {
  auto list = std::make_shared<distros::DefaultDistroList>();
  ASSERT_TRUE(list->UnmarshalJSON(R"({"Images": {"focal": {
      "r:4.0-old": "4.0.1", "r:4.0-new": "4.0.4", "r:4.0-mid": "4.0.3"}}})"));
  sysreqs::System focal = ubuntu2004();
  EXPECT_EQ(list->BestSystemMatch(focal, util::NewVersion(4, 0, 9)).first, "4.0-new");
  EXPECT_EQ(list->BestSystemMatch(focal, util::NewVersion(4, 0, 3)).first, "4.0-mid");
}

// An empty RVersions array empties the list, yet 3.1 to 4.2 remain valid, so validity does not
// rest on that list alone. Listing 4.3 makes it valid too. The text must be major and minor only:
// 4.2.0 is refused.
TEST(DistroList, ValidRVersion) {
  auto list = distros::NewDistroList({"all"});
  ASSERT_TRUE(list->UnmarshalJSON(R"({"RVersions": []})"));
  EXPECT_TRUE(list->RVersions().empty());
  for (const char* v : {"3.1", "3.3", "4.2"}) EXPECT_TRUE(list->ValidRVersion(v)) << v;
  for (const char* v : {"3.0", "4.2.0", "4.3", ""}) EXPECT_FALSE(list->ValidRVersion(v)) << v;

  ASSERT_TRUE(list->UnmarshalJSON(R"({"RVersions": ["4.3"]})"));
  EXPECT_TRUE(list->ValidRVersion("4.3"));
}

// The tag is taken only when there is exactly one colon, and surrounding blanks are trimmed. With
// none or several, the whole text comes back, so a:b:c is unchanged.
TEST(DistroList, DockerTag) {
  struct Case {
    const char* image;
    const char* tag;
  };
  for (const Case& c : {Case{"repo/builder:4.2-focal", "4.2-focal"}, Case{"no-colon", "no-colon"},
                        Case{"a:b:c", "a:b:c"}, Case{"repo: 3.5-win \t", "3.5-win"},
                        Case{"repo:", ""}, Case{"", ""}}) {
    EXPECT_EQ(distros::dockerTag(c.image), c.tag) << c.image;
  }
}

TEST(DistroListJson, EmptyObjectOrNullGivesTheBuiltinCatalogue) {
  auto builtin = distros::NewDistroList({"all"});
  for (const char* doc : {"{}", "null", R"({"All": null, "Images": null, "unknown": [1, {}]})"}) {
    auto list = distros::NewDistroList({"all"});
    // Moves the list away from the built-in data first; otherwise a decode that did nothing would
    // pass. It also shows that a key left out returns to its built-in value and does not keep the
    // one from the previous decode.
    ASSERT_TRUE(list->UnmarshalJSON(R"({"RVersions": ["9.9"], "All": []})"));
    ASSERT_TRUE(list->UnmarshalJSON(doc)) << doc;
    EXPECT_EQ(*list->MarshalJSON(), *builtin->MarshalJSON()) << doc;
  }
}

// Keys match in any letter case and unknown ones are skipped, nested values included. A null
// leaves hidden at false and an image version unset, and an unset version is left out of the
// system's text.
TEST(DistroListJson, DecodesKeysWithoutRegardToCase) {
  auto list = std::make_shared<distros::DefaultDistroList>();
  ASSERT_TRUE(list->UnmarshalJSON(R"({
      "all": [{"NAME": "focal", "Os": "linux", "DISTRIBUTION": "ubuntu", "release": "20.04",
               "BinaryUrl": "focal", "OFFICIAL_VNTL": true, "extra": {"deep": [1, 2]},
               "hidden": null}],
      "rversions": ["4.1"],
      "IMAGES": {"focal": {"repo:3.5-focal": "3.5.3", "repo:4.1-focal": null}}})"));
  auto all = list->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "focal");
  EXPECT_EQ(all[0].OS, "linux");
  EXPECT_EQ(all[0].BinaryUrl, "focal");
  EXPECT_TRUE(all[0].OfficialVNTL);
  EXPECT_FALSE(all[0].Hidden);
  EXPECT_THAT(list->RVersions(), ElementsAre("4.1"));
  EXPECT_THAT(list->LinuxDistributions(), ElementsAre("focal"));
  auto unset = list->GetSystem("4.1-focal");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->RVersion.Set);
  EXPECT_EQ(unset->String(), "linux-ubuntu-20.04");
}

// The written JSON carries binaries flags that are true, but they are not taken over as enabled
// when read back.
TEST(DistroListJson, PublishedCatalogueEnablesNoBinaries) {
  auto list = std::make_shared<distros::DefaultDistroList>();
  ASSERT_TRUE(list->UnmarshalJSON(*distros::NewDistroList({"all"})->MarshalJSON()));
  EXPECT_TRUE(list->BinariesEnabled().empty());
  EXPECT_THAT(list->LinuxDistributions(), ElementsAreArray(kLinux));
  EXPECT_FALSE(list->DistroEnabled("centos7") && list->DistroEnabled("rhel7"));
}

// Decoding is all or nothing: after each failure the list must write the same JSON as before.
TEST(DistroListJson, BadInputFailsAndKeepsTheList) {
  // Problems under unknown keys count as well, such as a number too large for a double or nesting
  // 3000 deep. The string ending in a zero byte is built with its length of 23, since without it
  // the constructor would stop at that byte and leave a valid document.
  const std::vector<std::string> bad = {
      "",
      "{",
      R"({"All": [{"name": "x"})",
      R"({"RVersions": ["4.1"]} trailing)",
      "[]",
      "\"text\"",
      "42",
      R"({"All": {}})",
      R"({"All": [42]})",
      R"({"All": [{"name": 7}]})",
      R"({"All": [{"binaries": "yes"}]})",
      R"({"RVersions": "4.1"})",
      R"({"RVersions": [4.1]})",
      R"({"LinuxDistributions": [true]})",
      R"({"Images": []})",
      R"({"Images": {"focal": ["4.1"]}})",
      R"({"Images": {"focal": {"repo:4.1-focal": 4.1}}})",
      R"({"Images": {"focal": {"repo:4.1-focal": "4 .1"}}})",
      R"({"Images": {"focal": {"repo:4.1-focal": "4.99999999999999999999"}}})",
      R"({"All": [{"hidden": 123456789012345678901234567890}]})",
      R"({"unknown": 1e999999})",
      "{\"RVersions\": [\"\xff\xfe\"]}",
      std::string("{\"RVersions\": [\"4.1\"]}\0", 23),
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"x\":" + std::string(3000, '[') + std::string(3000, ']') + "}",
  };
  auto list = distros::NewDistroList({"all"});
  const std::string before = *list->MarshalJSON();
  for (const std::string& doc : bad) {
    auto status = list->UnmarshalJSON(doc);
    EXPECT_FALSE(status) << doc.substr(0, 80);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole catalogues.
    EXPECT_TRUE(*list->MarshalJSON() == before) << doc.substr(0, 80);
  }
}

TEST(DistroListJson, MarshalWritesEveryKeyInOrder) {
  auto list = distros::NewDistroList({"all"});
  std::string json = *list->MarshalJSON();
  EXPECT_THAT(
      json, StartsWith(R"({"All":[{"name":"centos7","os":"linux","binaryDisplay":"CentOS/RHEL 7",)"
                       R"("binaryURL":"centos7","display":"CentOS 7","distribution":"centos",)"
                       R"("release":"7","sysReqs":true,"binaries":true,"hidden":false,)"
                       R"("official_vntl":true},)"));
  auto pos = [&](const char* key) { return json.find(key); };
  EXPECT_LT(pos(R"("LinuxDistributions":)"), pos(R"("RVersions":)"));
  EXPECT_LT(pos(R"("RVersions":)"), pos(R"("Images":)"));
  // Entry keys ascending, then image keys ascending within an entry.
  EXPECT_THAT(json, HasSubstr(R"("Images":{"bionic":{)"));
  // An entry without images is still written, as an empty object, and keeps its place in the key
  // order.
  EXPECT_LT(pos(R"("macOS":{})"), pos(R"("opensuse15":)"));
  EXPECT_LT(pos("builder:3.1-bionic"), pos("builder:4.2-bionic"));
  EXPECT_THAT(json, HasSubstr(R"("keldane/r-builder-images-win:4.2-win":"4.2.0")"));

  // What is written reads back to the same catalogue.
  auto copy = distros::NewDistroList({"all"});
  // Empties the copy first, so that the match below can only come from reading the JSON.
  ASSERT_TRUE(copy->UnmarshalJSON(R"({"All": []})"));
  ASSERT_TRUE(copy->UnmarshalJSON(json));
  EXPECT_EQ(*copy->MarshalJSON(), json);
}

// The image group x has no entry in All, yet it is still written out.
TEST(DistroListJson, UnsetVersionsAreWrittenAsNull) {
  auto list = std::make_shared<distros::DefaultDistroList>();
  ASSERT_TRUE(list->UnmarshalJSON(R"({"All": [], "Images": {"x": {"r:1": null}}})"));
  EXPECT_THAT(*list->MarshalJSON(), HasSubstr(R"("Images":{"x":{"r:1":null}})"));
}

// A local sync service that answers distros.json with a fixed reply.
class CatalogueServer {
 public:
  // The handler captures its reply by value because it runs on the server thread after the
  // constructor's parameters are gone. Binding happens before the thread starts, so the port is
  // known once the constructor returns.
  CatalogueServer(int status, std::string body) {
    server_.Get("/distros/v1/distros.json",
                [status, body](const httplib::Request&, httplib::Response& res) {
                  res.status = status;
                  res.set_content(body, "application/json");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The thread uses this object's server, so the object must stay in place while it runs. The
    // wait that follows ensures that the server is listening before a test connects or the
    // destructor calls stop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CatalogueServer() {
    // The listening call returns only once the server is stopped, so joining first would hang.
    server_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/distros/v1/distros.json";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The name x from the document comes first and the names from the built-in entries follow, since
// the document has no All key. RVersions, by contrast, is replaced outright.
TEST(NewDistroListFromLatestManifest, DecodesThePublishedCatalogue) {
  CatalogueServer server(200, R"({"RVersions": ["4.1", "4.2"], "LinuxDistributions": ["x"]})");
  auto list = distros::NewDistroListFromLatestManifest(server.URL());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT((*list)->RVersions(), ElementsAre("4.1", "4.2"));
  EXPECT_THAT((*list)->LinuxDistributions(),
              ElementsAre("x", "centos7", "centos8", "opensuse15", "opensuse152", "opensuse153",
                          "opensuse42", "xenial", "bionic", "focal", "jammy"));
  EXPECT_TRUE((*list)->BinariesEnabled().empty());
}

TEST(NewDistroListFromLatestManifest, Failures) {
  {
    CatalogueServer server(404, "not here");
    auto list = distros::NewDistroListFromLatestManifest(server.URL());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "Response status - 404 Not Found");
  }
  // A null body is an error here, with or without blanks around it, whereas UnmarshalJSON accepts
  // null and gives the built-in catalogue.
  for (const char* body : {"null", " null\n", "{\"All\": 5}", "{"}) {
    CatalogueServer server(200, body);
    auto list = distros::NewDistroListFromLatestManifest(server.URL());
    EXPECT_FALSE(list) << body;
  }
  std::string closed;
  {
    CatalogueServer gone(200, "{}");
    // The address is read while the server is alive; leaving the block then stops it, so the final
    // call meets a port with no listener.
    closed = gone.URL();
  }
  EXPECT_FALSE(distros::NewDistroListFromLatestManifest(closed));
}

}  // namespace
