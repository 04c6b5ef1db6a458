/*
 * Builds small sample trees in temporary directories and checks them in three ways. The first test
 * reads the metadata back and compares each record with the archive it names. The second serves a
 * tree over HTTP and sets faults between requests, so the order of its requests matters: the
 * server counts them per path. The last runs the command line tools as child processes and looks
 * at their status, output and what they leave on disk.
 */
#include "sample_tree.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cranifest/metadata/bioconductor.h"
#include "cranifest/metadata/checkpoint.h"
#include "support/e2e.h"
#include "sync_server.h"
#include "util/fs.h"

namespace tools {
namespace {

// A file that cannot be examined gives -1, which no real file has, so comparing it with a recorded
// size or asking for more than 0 fails for a missing file too.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The record's checksum is the SHA-256 digest of the archive at `path`.
void expectChecksumOf(const metadata::Package& pkg, const std::string& path) {
  // The copy gets the archive's path so that Sha256 digests that file, while the record under test
  // stays as the checkpoint gave it.
  metadata::Package p = pkg.Copy();
  p.Path = path;
  auto digest = p.Sha256();
  // A failed ASSERT leaves only this helper; the calling test goes on with its next record.
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(pkg.Checksum.str(), *digest) << path;
}

TEST(SampleTree, CheckpointsNameEveryArchiveAndReadmeWithTheirSizes) {
  auto tmp = util::TempDir::Create("sample-tree");
  ASSERT_TRUE(tmp);
  SampleTreeOptions o;
  o.packages = 9;
  o.checkpoints = 3;
  auto tree = WriteSampleTree(tmp->Path(), o);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->cranPackages.size(), 9u);
  EXPECT_EQ(tree->checkpointIds,
            (std::vector<std::string>{"2022-01-01", "2022-01-02", "2022-01-03"}));

  const std::string v3 = tmp->Path() + "/v3/2";
  auto index = metadata::ReadCheckpointIndexFile(v3 + "/checkpoints.json");
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_EQ(index->Checkpoints.size(), 3u);
  // Summed over all three checkpoints: nine actions for nine packages means that a later snapshot
  // does not repeat the packages of an earlier one.
  int packages = 0;
  for (const auto& entry : index->Checkpoints) {
    auto cp = metadata::ReadCheckpointFile(v3 + "/checkpoints/" + entry.Id + ".json");
    ASSERT_TRUE(cp) << cp.error().Message();
    for (const auto& action : cp->Actions) {
      ++packages;
      const auto& pkg = action.Package;
      // These archives are stored under their checksum, so the record alone leads to the file, and
      // a wrong checksum already shows here as a size of -1.
      EXPECT_EQ(fileSize(v3 + "/packages/" + pkg.Checksum.str() + ".tar.gz"), pkg.Size);
      expectChecksumOf(pkg, v3 + "/packages/" + pkg.Checksum.str() + ".tar.gz");
      // A readme is optional. Its file name joins the archive's checksum and the readme's own
      // value with a dot.
      if (!pkg.Readme.empty()) {
        EXPECT_GT(fileSize(v3 + "/readme/" + pkg.Checksum.str() + "." + pkg.Readme.str()), 0);
      }
    }
  }
  EXPECT_EQ(packages, 9);
  // Nine distinct archives and nothing else: no temporary file stays behind.
  auto entries = std::distance(std::filesystem::directory_iterator(v3 + "/packages"),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 9);

  const std::string bioc = tmp->Path() + "/bioc/v4/1";
  std::string manifest;
  {
    std::ifstream in(bioc + "/bioconductor.json");
    manifest.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(manifest.find("\"devel\":true"), std::string::npos);
  // The options were left at their defaults for these two lists, and each pair of version and type
  // must have a repository with its own checkpoint index.
  for (const auto& v : o.biocVersions) {
    for (const auto& t : o.biocTypes) {
      const std::string repo = bioc + "/" + v + "/" + t;
      auto idx = metadata::ReadCheckpointIndexFile(repo + "/checkpoints.json");
      ASSERT_TRUE(idx) << v << "/" << t;
      // Bioconductor archives are named after name and version; their
      // records still carry the archive's digest.
      for (const auto& entry : idx->Checkpoints) {
        auto cp = metadata::ReadCheckpointFile(repo + "/checkpoints/" + entry.Id + ".json");
        ASSERT_TRUE(cp) << cp.error().Message();
        for (const auto& action : cp->Actions) {
          const auto& pkg = action.Package;
          expectChecksumOf(
              pkg, repo + "/packages/" + pkg.Name.str() + "_" + pkg.Version.String() + ".tar.gz");
        }
      }
    }
  }
  // One file from each of the other parts of the tree; a size above 0 shows that it exists and has
  // content.
  for (std::string f :
       {"/v1/version.txt", "/v2/version.txt", "/bioc/v3/version.txt", "/bioc/v4/1/config.yaml",
        "/distros/v1/distros.json", "/sysreqs/v1/latest_git_sha.txt",
        "/bindex/manifest-4.2-win.json", "/bin/4.2-win/ggplot0_1.0.0.zip"}) {
    EXPECT_GT(fileSize(tmp->Path() + f), 0) << f;
  }
}

TEST(SyncServer, ServesFilesWithLengthsAndInjectedFaults) {
  auto tmp = util::TempDir::Create("sync-server");
  ASSERT_TRUE(tmp);
  SampleTreeOptions o;
  o.packages = 2;
  auto tree = WriteSampleTree(tmp->Path(), o);
  ASSERT_TRUE(tree);
  SyncServer server(tmp->Path(), 4);
  // Port 0 asks for any free port, so the client has to take the real one from Port().
  ASSERT_TRUE(server.Start(0));
  httplib::Client client("127.0.0.1", server.Port());
  // The connection count at the end depends on this: without keep-alive the client would open a
  // new connection for each request and the count would not be 1.
  client.set_keep_alive(true);
  const std::string path = "/" + tree->cranPackages[0];
  const auto size = fileSize(tmp->Path() + path);

  auto head = client.Head(path.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  auto get = client.Get(path.c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(static_cast<std::int64_t>(get->body.size()), size);
  // A path that climbs out of the served root is answered like a missing file.
  EXPECT_EQ(client.Get("/../etc/passwd")->status, 404);

  server.SetFault(path, Fault{.status = 503});
  EXPECT_EQ(client.Get(path.c_str())->status, 503);
  // Setting a fault replaces the one before, so the 503 is gone. The first GET of this path
  // returned the body and the second the 503, so the next is the third and a fault on the first
  // attempt no longer touches it. The version file below has not been requested yet, so its first
  // GET gives 500 and its second 200.
  server.SetFault(path, Fault{.failFirst = 1});
  EXPECT_EQ(client.Get(path.c_str())->status, 200);  // the earlier GETs count as attempts
  server.SetFault("/v3/version.txt", Fault{.failFirst = 1});
  EXPECT_EQ(client.Get("/v3/version.txt")->status, 500);
  EXPECT_EQ(client.Get("/v3/version.txt")->status, 200);
  server.SetFault(path, Fault{.headWithoutLength = true});
  EXPECT_FALSE(client.Head(path.c_str())->has_header("Content-Length"));

  // Failed answers are counted too: the 500 and the 200 make two.
  EXPECT_EQ(server.Requests("GET", "/v3/version.txt"), 2);
  EXPECT_EQ(server.Stats().connections, 1);  // one keep-alive connection for all requests
  server.Stop();
}

// The tools are built beside the main program. Neither takes "--help" for a
// directory, and a wrong option ends at once with status 2, before anything
// is written or served.
TEST(Tools, AnswerHelpAndRefuseUnknownOptions) {
  const std::string dir = std::filesystem::path(VNTL_BINARY).parent_path().string();
  auto tmp = util::TempDir::Create("tools-cli");
  ASSERT_TRUE(tmp);
  for (const std::string tool : {"make-sample-tree", "sync-server"}) {
    const std::string program = dir + "/" + tool;
    // The skip returns from the whole test, so one tool that is not built also ends the checks on
    // the other and those after the loop.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    const auto help = e2e::Run(program, {"--help"});
    EXPECT_EQ(help.status, 0) << tool;
    EXPECT_NE(help.out.find("Usage"), std::string::npos) << tool << ": " << help.out;
    // Both tools get the same three command lines: an unknown option after a usable directory,
    // options with values that are not numbers, and no arguments at all. The hint must go to the
    // error stream and leave the output empty.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{tmp->Path(), "--no-such-option"},
          std::vector<std::string>{tmp->Path(), "--threads", "x", "--packages", "x"},
          std::vector<std::string>{}}) {
      const auto bad = e2e::Run(program, args);
      EXPECT_EQ(bad.status, 2) << tool << " " << ::testing::PrintToString(args);
      EXPECT_NE(bad.err.find("--help"), std::string::npos) << tool << ": " << bad.err;
      EXPECT_TRUE(bad.out.empty()) << tool << ": " << bad.out;
    }
  }
  // A tool that took the option for a directory name could have made one called that. The
  // directory handed to the refused runs must be untouched as well.
  EXPECT_FALSE(std::filesystem::exists("--help"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp->Path()));
}

}  // namespace
}  // namespace tools
