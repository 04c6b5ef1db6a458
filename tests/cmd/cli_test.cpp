// The command front end: exit statuses and output streams of the built
// program, and the settings that a parsed command line hands to its run
// function in-process.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmd/run/settings.h"
#include "cmd/tree.h"
#include "cmd/validate/checks.h"
#include "project/project.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the built program; `gate` is the value of the test gate variable, or
// nullptr to leave it unset.
Outcome runBinary(const std::vector<std::string>& args, const char* gate = nullptr) {
  auto dir = std::filesystem::temp_directory_path() /
             ("cli-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  std::string command = gate == nullptr
                            ? std::string("env -u ") + cmd::kTestGateVariable
                            : std::string("env ") + cmd::kTestGateVariable + "=" + quote(gate);
  // append, not " " + quote(...): g++ 12 at -O3 takes the inserting
  // operator+ for an overlapping copy (-Wrestrict, a false positive).
  command.append(" ").append(quote(VNTL_BINARY));
  for (const auto& a : args) command.append(" ").append(quote(a));
  command += " >" + quote((dir / "out").string()) + " 2>" + quote((dir / "err").string());
  int raw = std::system(command.c_str());
  Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
  std::filesystem::remove_all(dir);
  return o;
}

// Runs a command line in-process on a tree built as the program builds it.
Outcome runInProcess(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = cmd::Execute(args, out, err);
  return {status, out.str(), err.str()};
}

// A tree whose get run functions record what they were given.
struct RecordingTree {
  std::unique_ptr<cmd::CommandTree> tree;
  std::vector<std::string> positionals;
  std::vector<std::string> changed;
  const cmd::Settings* seen = nullptr;  // what the run function was handed
  bool ran = false;

  explicit RecordingTree(bool gate = false, cmd::RunFunc result = nullptr) {
    tree = cmd::BuildCommandTree(gate);
    for (const char* name : {"cran", "bioconductor"}) {
      tree->root->FindChild("get")
          ->FindChild(name)
          ->run = [this, result](cmd::CommandContext& c, const std::vector<std::string>& args) {
        ran = true;
        positionals = args;
        seen = &c.Settings();
        for (const char* f : {"r-versions", "linux-distros", "cache", "verbose", "destination"}) {
          if (c.Changed(f)) changed.push_back(f);
        }
        return result ? result(c, args) : util::Status{};
      };
    }
  }

  Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = cmd::RunCommandLine(*tree, args, out, err);
    return {status, out.str(), err.str()};
  }

  // The settings the run function was handed.
  const cmd::Settings& Settings() const {
    EXPECT_EQ(seen, &tree->settings);
    return tree->settings;
  }
};

TEST(CliBinary, NoCommandIsAnErrorWithTheRootUsage) {
  Outcome o = runBinary({});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              StartsWith("Error: Please choose a command.\nUsage:\n  vntl-offline-downloader"));
  EXPECT_THAT(o.err, HasSubstr("Available Commands:"));
  EXPECT_EQ(o.out, "");
}

TEST(CliBinary, GetShowsItsHelpForFlagsWithoutASubcommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"get"}, {"get", "--unknown"}, {"get", "--concurrency=abc"}, {"get", "--cache=false"}}) {
    Outcome o = runBinary(args);
    EXPECT_EQ(o.status, 0) << args.back();
    EXPECT_THAT(o.out, StartsWith("Commands to download files required to run Vantrel in an "
                                  "air-gapped environment\n"));
    EXPECT_THAT(o.out, HasSubstr("--cache"));
    EXPECT_THAT(o.out, Not(HasSubstr("test-mode")));
    EXPECT_EQ(o.err, "");
  }
}

TEST(CliBinary, ValidateParsesItsFlags) {
  Outcome unknown = runBinary({"validate", "--unknown"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, StartsWith("Error: unknown flag: --unknown\nUsage:\n"));

  Outcome bare = runBinary({"validate"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, HasSubstr("vntl-offline-downloader validate [cran|bioconductor]"));
  EXPECT_EQ(bare.err, "");
}

TEST(CliBinary, AMistypedSubcommandIsAnError) {
  for (const char* parent : {"get", "validate"}) {
    Outcome o = runBinary({parent, "crn"});
    EXPECT_EQ(o.status, 1) << parent;
    EXPECT_THAT(o.err, StartsWith(fmt::format("Error: unknown command \"crn\" for "
                                              "\"vntl-offline-downloader {}\"\n\nDid you mean "
                                              "this?\n\tcran\n\nUsage:\n",
                                              parent)));
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliBinary, TestGateAddsTheOverrideFlags) {
  for (const char* gate : {static_cast<const char*>(nullptr), ""}) {
    Outcome o = runBinary({"get", "cran", "--ending-snapshot", "2022-01-01"}, gate);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith("Error: unknown flag: --ending-snapshot"));
    EXPECT_THAT(runBinary({"get", "cran", "--help"}, gate).out, Not(HasSubstr("override")));
  }

  Outcome help = runBinary({"get", "cran", "--help"}, "1");
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"--override-schema string", "--override-major string",
                           "--override-sysreqs-schema string", "--ending-snapshot string"}) {
    EXPECT_THAT(help.out, HasSubstr(flag));
  }
  EXPECT_THAT(runBinary({"get", "bioconductor", "--help"}, "1").out,
              AllOf(HasSubstr("--override-schema"), Not(HasSubstr("--ending-snapshot"))));
}

TEST(CliBinary, GetCranHelpListsTheCatalogue) {
  Outcome o = runBinary({"get", "cran", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("Valid R versions include: [3.4 3.5 3.6 4.0 4.1 4.2]"));
  EXPECT_THAT(o.out, HasSubstr("Valid distributions include: [centos7 centos8 opensuse15 "
                               "opensuse152 opensuse153 opensuse42 xenial bionic focal jammy]"));
  EXPECT_THAT(o.out, HasSubstr("  vntl-offline-downloader get cran --vntl-version=[Vantrel "
                               "version] --destination=[/path/to/destination]\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("--cache-dir")));
  EXPECT_THAT(o.out, HasSubstr("--cache "));  // inherited from get
  EXPECT_THAT(o.out, HasSubstr("--verbose"));
}

TEST(CliBinary, VersionPrintsTheProgramVersion) {
  Outcome o = runBinary({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(project::Version()) + "\n");
}

TEST(CliInProcess, SharedFieldsHoldTheDefaultRegisteredLast) {
  RecordingTree bioc;
  ASSERT_EQ(bioc.Run({"get", "bioconductor"}).status, 0);
  const cmd::Settings& s = bioc.Settings();
  EXPECT_EQ(s.workerCount, 10);
  EXPECT_EQ(s.timeout, 15);
  EXPECT_EQ(s.retries, 10);
  EXPECT_TRUE(s.useCaching);
  EXPECT_FALSE(s.testMode);
  EXPECT_THAT(s.testModeDownloadPrefixes, ElementsAre(""));
  EXPECT_THAT(s.biocVersions, ElementsAre("all"));
  EXPECT_EQ(s.baseURL, project::DefaultBaseURL());
  EXPECT_EQ(s.baseURLBioc, project::DefaultBaseURL());
  EXPECT_EQ(s.dirPerm, std::filesystem::perms::owner_all);

  RecordingTree three;
  ASSERT_EQ(three.Run({"get", "bioconductor", "--concurrency", "3"}).status, 0);
  EXPECT_EQ(three.Settings().workerCount, 3);

  EXPECT_THAT(runInProcess({"get", "bioconductor", "--help"}).out,
              HasSubstr("Must be 1-10 (default 1)"));
}

TEST(CliInProcess, ListFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rVersions;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{"--r-versions", "4.1,4.2"}, {"4.1", "4.2"}, true},
      {{"--r-versions=4.1", "--r-versions", "3.6,4.0"}, {"4.1", "3.6", "4.0"}, true},
      {{"--r-versions="}, {}, true},
      {{"--r-versions", ""}, {}, true},
      {{"--r-versions", "4.1,"}, {"4.1", ""}, true},
  };
  for (const Case& c : cases) {
    RecordingTree tree;
    std::vector<std::string> args = {"get", "cran"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = tree.Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tree.Settings().rVersions, c.rVersions) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::ranges::count(tree.changed, "r-versions"), c.changed ? 1 : 0);
    EXPECT_TRUE(tree.positionals.empty());
  }

  // The first use of a list flag replaces its default.
  RecordingTree tree;
  ASSERT_EQ(tree.Run({"get", "cran", "--test-mode-download-prefixes", "gg,dp"}).status, 0);
  EXPECT_THAT(tree.Settings().testModeDownloadPrefixes, ElementsAre("gg", "dp"));
  RecordingTree bioc;
  ASSERT_EQ(bioc.Run({"get", "bioconductor", "--versions", "release", "--versions", "3.11"}).status,
            0);
  EXPECT_THAT(bioc.Settings().biocVersions, ElementsAre("release", "3.11"));
}

TEST(CliInProcess, PersistentFlagsWorkBeforeAndAfterTheSubcommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"get", "cran", "--cache=false", "-v"},
           {"-v", "get", "cran", "--cache=false"},
           {"get", "--cache=false", "cran", "--verbose"},
           {"get", "-v", "--destination", "/d", "--cache=false", "cran"}}) {
    RecordingTree tree;
    Outcome o = tree.Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(tree.ran);
    EXPECT_FALSE(tree.Settings().useCaching) << ::testing::PrintToString(args);
    EXPECT_TRUE(tree.Settings().verboseMode) << ::testing::PrintToString(args);
  }
  RecordingTree tree;
  ASSERT_EQ(tree.Run({"get", "cran", "--test-mode", "--destination=", "-q"}).status, 0);
  EXPECT_TRUE(tree.Settings().testMode);
  EXPECT_TRUE(tree.Settings().quietMode);  // "--destination=" took no further argument
  EXPECT_EQ(tree.Settings().destination, "");
  EXPECT_THAT(tree.changed, ElementsAre("destination"));
}

// Mistakes on the command line, each ending with its message and the usage
// of the command it concerns, before anything is done. The flag values are
// checked by the real run functions, after the checks that precede them.
TEST(CliInProcess, MistakesAreErrorsThatNameThem) {
  const std::string dest =
      (std::filesystem::path(::testing::TempDir()) / "cli-mistakes-never-created").string();
  const std::vector<std::string> cran = {"get", "cran",           "--destination",
                                         dest,  "--vntl-version", "2022.07.2"};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string root = "vntl-offline-downloader";
  const std::string get = root + " get [cran|bioconductor]";
  const std::string validate = root + " validate [cran|bioconductor]";
  const std::string getCran = root + " get cran [flags]";
  const std::string meantCran = "\n\nDid you mean this?\n\tcran\n";
  const std::string meantBioc = "\n\nDid you mean this?\n\tbioconductor\n";
  const std::string boolean = "; to set a boolean flag write ";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;  // the first usage line
  };
  const std::vector<Case> cases = {
      // Sub-commands that do not exist, with the close ones.
      {{"get", "crn"},
       "unknown command \"crn\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "crn", "--foo"},
       "unknown command \"crn\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "--destination", "/d", "--cache=false", "crn"},
       "unknown command \"crn\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "crn", "cran"},
       "unknown command \"crn\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "CRAN"},
       "unknown command \"CRAN\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "bio"},
       "unknown command \"bio\" for \"vntl-offline-downloader get\"" + meantBioc,
       get},
      {{"get", "crna"},
       "unknown command \"crna\" for \"vntl-offline-downloader get\"" + meantCran,
       get},
      {{"get", "bioconductr"},
       "unknown command \"bioconductr\" for \"vntl-offline-downloader get\"" + meantBioc,
       get},
      {{"get", "nonsense"},
       "unknown command \"nonsense\" for \"vntl-offline-downloader get\"",
       get},
      {{"get", "--", "cran"}, "unknown command \"cran\" for \"vntl-offline-downloader get\"", get},
      {{"validate", "crn"},
       "unknown command \"crn\" for \"vntl-offline-downloader validate\"" + meantCran,
       validate},
      {{"validate", "crn", "--foo"},
       "unknown command \"crn\" for \"vntl-offline-downloader validate\"" + meantCran,
       validate},
      {{"validate", "bioconductors"},
       "unknown command \"bioconductors\" for \"vntl-offline-downloader validate\"" + meantBioc,
       validate},
      {{"validate", "nonsense"},
       "unknown command \"nonsense\" for \"vntl-offline-downloader validate\"",
       validate},
      {{"gt"},
       "unknown command \"gt\" for \"vntl-offline-downloader\"\n\nDid you mean this?\n\tget\n",
       root + " [flags]"},
      {{"--", "get"}, "unknown command \"get\" for \"vntl-offline-downloader\"", root + " [flags]"},
      // Words where a command takes none.
      {with(cran, {"one"}), "unknown argument \"one\" for \"vntl-offline-downloader get cran\"",
       getCran},
      {{"get", "cran", "one", "--destination", "/d", "two"},
       "unknown argument \"one\" for \"vntl-offline-downloader get cran\"",
       getCran},
      {{"get", "bioconductor", "--", "-x"},
       "unknown argument \"-x\" for \"vntl-offline-downloader get bioconductor\"",
       root + " get bioconductor [flags]"},
      {{"validate", "cran", "extra"},
       "unknown argument \"extra\" for \"vntl-offline-downloader validate cran\"",
       root + " validate cran [flags]"},
      // A boolean flag's value written apart from it.
      {with(cran, {"--cache", "false"}),
       "unknown argument \"false\" for \"vntl-offline-downloader get cran\"" + boolean +
           "--cache=false",
       getCran},
      {with(cran, {"--verify", "true"}),
       "unknown argument \"true\" for \"vntl-offline-downloader get cran\"" + boolean +
           "--verify=true",
       getCran},
      {{"get", "bioconductor", "--dryrun", "FALSE"},
       "unknown argument \"FALSE\" for \"vntl-offline-downloader get bioconductor\"" + boolean +
           "--dryrun=FALSE",
       root + " get bioconductor [flags]"},
      {with(cran, {"-q", "0"}),
       "unknown argument \"0\" for \"vntl-offline-downloader get cran\"" + boolean + "--quiet=0",
       getCran},
      {{"validate", "bioconductor", "--packages", "yes"},
       "unknown argument \"yes\" for \"vntl-offline-downloader validate bioconductor\"" + boolean +
           "--packages=yes",
       root + " validate bioconductor [flags]"},
      {{"get", "--cache", "false", "cran"},
       "unknown command \"false\" for \"vntl-offline-downloader get\"" + boolean + "--cache=false",
       get},
      {{"-v", "false", "validate", "cran"},
       "unknown command \"false\" for \"vntl-offline-downloader\"" + boolean + "--verbose=false",
       root + " [flags]"},
      // Only a word a boolean flag accepts gets the hint.
      {with(cran, {"--dryrun", "foo"}),
       "unknown argument \"foo\" for \"vntl-offline-downloader get cran\"", getCran},
      // Flag values.
      {{"get", "cran", "--destination", dest, "--vntl-version", "banana"},
       "invalid value \"banana\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
       getCran},
      {{"get", "bioconductor", "--destination", dest, "--vntl-version=v.next"},
       "invalid value \"v.next\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
       root + " get bioconductor [flags]"},
      {{"validate", "cran", "--destination", dest, "--vntl-version", "latest", "--packages"},
       "invalid value \"latest\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
       root + " validate cran [flags]"},
      {{"validate", "bioconductor", "--destination", dest, "--vntl-version", "banana"},
       "invalid value \"banana\" for --vntl-version: expected a Vantrel version such as 2022.07.2",
       root + " validate bioconductor [flags]"},
      {with(cran, {"--timeout", "-5"}),
       "invalid value \"-5\" for --timeout: expected a number of minutes, 0 for no limit", getCran},
      // Checks that come first keep their place and message.
      {{"get", "cran", "--destination", dest, "--vntl-version="},
       "Please specify the Vantrel version using the --vntl-version flag",
       getCran},
      {{"get", "cran", "--destination", dest, "--vntl-version", "banana", "--concurrency", "0"},
       "The concurrency option must be greater than 0",
       getCran},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runInProcess(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith("Error: " + c.message + "\nUsage:\n  " + c.usage + "\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("Usage:")));
  }
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(CliInProcess, TimeoutZeroMeansNoLimit) {
  // --timeout=0 passes the flag checks: the run goes on to the date.
  Outcome o =
      runInProcess({"get", "cran", "--destination", "/nonexistent/cli-timeout", "--vntl-version",
                    "2022.07.2", "--timeout=0", "--starting-snapshot", "yesterday"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: Invalid starting snapshot date"));
  EXPECT_THAT(runInProcess({"get", "cran", "--help"}).out,
              HasSubstr("increase this value for slow internet connections. 0 means no limit. "
                        "(default 15)"));
}

TEST(CliInProcess, AWordAfterAFlagThatTakesAValueIsItsValue) {
  RecordingTree value;
  Outcome o =
      value.Run({"get", "--destination", "false", "--cache=false", "cran", "--verify=true"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(value.Settings().destination, "false");
  EXPECT_FALSE(value.Settings().useCaching);
  EXPECT_TRUE(value.Settings().verifyChecksums);
  EXPECT_THAT(value.positionals, ElementsAre());
}

// --verify is a boolean flag on both get commands that also takes "all":
// every present archive is then read, whatever the record of hashed files
// says.
TEST(CliInProcess, VerifyTakesAllBesideTheWordsOfABoolean) {
  struct Case {
    std::vector<std::string> flags;
    bool verify;
    bool all;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--verify"}, true, false},
      {{"--verify=true"}, true, false},
      {{"--verify=yes"}, true, false},
      {{"--verify=false"}, false, false},
      {{"--verify=all"}, true, true},
      {{"--verify=all", "--verify=false"}, false, false},
      {{"--verify=all", "--verify"}, true, false},
      {{"--verify=false", "--verify=all"}, true, true},
  };
  for (const char* command : {"cran", "bioconductor"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.flags) + " " + command);
      RecordingTree tree;
      std::vector<std::string> args = {"get", command};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      Outcome o = tree.Run(args);
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(tree.Settings().verifyChecksums, c.verify);
      EXPECT_EQ(tree.Settings().verifyAll, c.all);
    }
    // Any other word is refused, before the run.
    RecordingTree refused;
    Outcome o = refused.Run({"get", command, "--verify=some"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("--verify"));
    EXPECT_FALSE(refused.ran);
  }
  // validate keeps its plain boolean.
  EXPECT_EQ(runInProcess({"validate", "cran", "--verify=all"}).status, 1);
}

TEST(CliInProcess, ParseErrorsEndWithStatusOneBeforeTheRunFunction) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"get", "cran", "--unknown"},
                                             {"get", "cran", "-x"},
                                             {"get", "cran", "--concurrency", "abc"},
                                             {"get", "cran", "--concurrency", "99999999999"},
                                             {"get", "cran", "--cache=maybe"},
                                             {"get", "cran", "--destination"},
                                             {"nonsense"},
                                             {"--unknown"}}) {
    RecordingTree tree;
    Outcome o = tree.Run(args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(args);
    EXPECT_FALSE(tree.ran);
    EXPECT_THAT(o.err, StartsWith("Error: "));
    EXPECT_THAT(o.err, HasSubstr("\nUsage:\n"));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_THAT(RecordingTree().Run({"nonsense"}).err,
              StartsWith("Error: unknown command \"nonsense\" for \"vntl-offline-downloader\""));
}

TEST(CliInProcess, RunErrorsPrintTheUsageUntilSilenced) {
  RecordingTree plain(false, [](cmd::CommandContext&, const std::vector<std::string>&) {
    return util::Status(util::Fail("first failure"));
  });
  Outcome o = plain.Run({"get", "cran"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("Error: first failure\nUsage:\n  vntl-offline-downloader get cran "
                                "[flags]\n"));

  RecordingTree silenced(false, [](cmd::CommandContext& c, const std::vector<std::string>&) {
    c.Println("a message");
    c.SilenceUsage();
    return util::Status(util::Fail("later failure"));
  });
  o = silenced.Run({"get", "cran"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "a message\nError: later failure\n");
  EXPECT_EQ(o.out, "");
}

TEST(CliInProcess, DeprecatedCacheDirPrintsANotice) {
  RecordingTree tree;
  Outcome o = tree.Run({"get", "cran", "--cache-dir", "/somewhere"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("--cache-dir has been deprecated, the destination directory will "
                               "now be used to speed up subsequent runs."));
  EXPECT_THAT(RecordingTree().Run({"get", "cran"}).err, Not(HasSubstr("deprecated")));
}

TEST(CliInProcess, EveryCommandLineStartsFromTheDefaults) {
  RecordingTree first;
  ASSERT_EQ(first.Run({"get", "cran", "--concurrency", "3", "--r-versions", "4.1"}).status, 0);
  RecordingTree second;
  ASSERT_EQ(second.Run({"get", "cran"}).status, 0);
  EXPECT_EQ(second.Settings().workerCount, 10);
  EXPECT_THAT(second.Settings().rVersions, ElementsAre());
}

TEST(CliInProcess, ValidateErrorsAreSentinels) {
  util::Error wrapped = util::Error::Wrap("checking", cmd::errPkg);
  EXPECT_TRUE(wrapped.Is(cmd::errPkg));
  EXPECT_FALSE(wrapped.Is(cmd::errInvalid));
  EXPECT_EQ(cmd::errReadme.Message(),
            "specified destination does not contain all R package READMEs for VNTL; use the '-v' "
            "flag for more details");
}

}  // namespace
