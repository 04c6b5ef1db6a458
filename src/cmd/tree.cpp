/*
 * Builds the tree of commands with their flags, and answers lookups on it: a command's name and
 * path, its children, near misses of a typed name and inherited flags. Each builder makes one node
 * and binds its flags to fields of the Settings record that lives in the same CommandTree.
 * Registering a flag writes its default into the bound field at once, so the order in which
 * BuildCommandTree calls the builders decides the starting value of a field that several commands
 * share. Nodes own their children and point back to their parent, and the upward walks rely on
 * that link.
 */
#include "cmd/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cmd/get_bioc/get_bioc.h"
#include "cmd/get_cran/get_cran.h"
#include "cmd/run/messages.h"
#include "cmd/run/settings.h"
#include "cmd/validate/validate.h"
#include "project/project.h"

namespace cmd {

// The name is the first word of the usage text: "get [cran|bioconductor]" gives "get". Without a
// space, find returns npos and the whole text is the name.
std::string CommandNode::Name() const { return use.substr(0, use.find(' ')); }

// Recurses up to the root and joins the names on the way back, as in "vntl-offline-downloader get
// cran".
std::string CommandNode::CommandPath() const {
  if (parent == nullptr) return Name();
  return parent->CommandPath() + " " + Name();
}

// Takes ownership and returns a plain pointer to the stored node. The pointer stays good when more
// children are added, because the vector moves the owning pointers and not the nodes. The child
// keeps the address of this node, so this node must stay where it is from then on.
CommandNode* CommandNode::AddCommand(std::unique_ptr<CommandNode> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

// The match is exact and case counts; an unknown name gives null, which the caller must check for.
CommandNode* CommandNode::FindChild(std::string_view name) const {
  for (const auto& child : children) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

namespace {

// Folds only A to Z, whatever the locale; other bytes, those of UTF-8 letters included, come back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The fewest letters to insert, remove or replace to turn `a` into `b`,
// ignoring case.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough. Before round i, row[j] is the cost of turning
  // the first i - 1 letters of `a` into the first j of `b`; at the start that is j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value up and to the left, which the writes to `row` would otherwise destroy before
    // it is used.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Equal letters cost nothing here, others one replacement; the next line weighs this against
      // a removal (above) and an insertion (left). "crna" against "cran" ends at 2, since a swap
      // of neighbours counts as two edits.
      const std::size_t replace = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({replace, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() &&
         std::ranges::equal(prefix, text.substr(0, prefix.size()),
                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Offers children whose name is at most two edits away or begins with what was typed, in the order
// they were added. "valdate" finds "validate" at distance 1, while "bio" is nine edits from
// "bioconductor" and is found as a prefix.
std::vector<std::string> CommandNode::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  // Every name begins with the empty text, so without this return all children would be offered.
  if (typed.empty()) return out;
  for (const auto& child : children) {
    const std::string name = child->Name();
    // Skips only the exact spelling: "GET" is at distance 0 from "get", as case is ignored there,
    // and is still suggested.
    if (name == typed) continue;
    if (editDistance(typed, name) <= 2 || startsWithIgnoringCase(name, typed)) out.push_back(name);
  }
  return out;
}

// Walks from the parent up to the root, so flags of nearer ancestors come first: for get cran
// those of get, then the root's verbose. The result points into the ancestors' own flag lists, so
// it must not be kept across the registration of further flags.
std::vector<const Flag*> CommandNode::InheritedFlags() const {
  std::vector<const Flag*> out;
  // A flag this command declares itself, of either sort, hides an ancestor's flag of the same
  // name.
  auto declaredHere = [this](const std::string& name) {
    auto same = [&](const Flag& f) { return f.name == name; };
    return std::ranges::any_of(flags, same) || std::ranges::any_of(persistentFlags, same);
  };
  for (const CommandNode* a = parent; a != nullptr; a = a->parent) {
    for (const Flag& f : a->persistentFlags) {
      if (!declaredHere(f.name)) out.push_back(&f);
    }
  }
  return out;
}

namespace {

// Common end of the typed helpers below. The flag keeps the address of the field, not a copy, so
// the field must outlive the node. `kind` has to agree with the type of `field`; each helper
// passes the two as a matching pair.
template <typename T>
void addFlag(CommandNode& c, T* field, std::string name, char shorthand, FlagKind kind,
             std::string help, std::string defaultText, bool persistent) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.help = std::move(help);
  f.defaultText = std::move(defaultText);
  f.target = field;
  (persistent ? c.persistentFlags : c.flags).push_back(std::move(f));
}

}  // namespace

// Only a default of true gets a default text; a false one leaves it empty, so the flag carries no
// note of its default.
void BoolFlag(CommandNode& c, bool& field, std::string name, char shorthand, bool def,
              std::string help, bool persistent) {
  field = def;
  addFlag(c, &field, std::move(name), shorthand, FlagKind::Bool, std::move(help), def ? "true" : "",
          persistent);
}

// Binds one flag to two booleans, the second for the form --name=all. Both start out false.
void BoolOrAllFlag(CommandNode& c, bool& field, bool& all, std::string name, std::string help) {
  BoolFlag(c, field, std::move(name), 0, false, std::move(help));
  all = false;
  // This is the flag BoolFlag has just appended. It lands in `flags` because the call above does
  // not ask for a persistent one; a persistent flag would leave back() pointing at some other
  // flag.
  c.flags.back().all = &all;
}

// A default of 0 is stored but leaves the default text empty. These flags have no short letter and
// are not inherited by subcommands.
void IntFlag(CommandNode& c, int& field, std::string name, int def, std::string help) {
  field = def;
  addFlag(c, &field, std::move(name), 0, FlagKind::Int, std::move(help),
          def != 0 ? std::to_string(def) : "", false);
}

void TextFlag(CommandNode& c, std::string& field, std::string name, std::string def,
              std::string help) {
  // Must be built before the next line moves `def` into the field, after which its content is no
  // longer certain.
  std::string shown = def.empty() ? "" : fmt::format("\"{}\"", def);
  field = std::move(def);
  addFlag(c, &field, std::move(name), 0, FlagKind::Text, std::move(help), std::move(shown), false);
}

void ListFlag(CommandNode& c, std::vector<std::string>& field, std::string name,
              std::vector<std::string> def, std::string help, bool persistent) {
  // As in TextFlag, the default text is made while `def` still holds the list.
  std::string shown = def.empty() ? "" : FormatList(def);
  field = std::move(def);
  addFlag(c, &field, std::move(name), 0, FlagKind::List, std::move(help), std::move(shown),
          persistent);
}

namespace {

constexpr const char* kDownloadShort =
    "Download files required to run Vantrel in an air-gapped environment";
constexpr const char* kValidateShort =
    "Validates that all snapshots and directories required to run Vantrel in an air-gapped "
    "environment are present";

// Many of these texts are passed by more than one builder below, so an edit changes the help of
// several commands: kVersionHelp, for instance, appears under both get commands and both validate
// commands.
constexpr const char* kDestinationHelp = "The destination to download files.";
constexpr const char* kVersionHelp = "Your version of Vantrel, e.g., 2021.09.0";
constexpr const char* kDryrunHelp = "Describe the downloads without saving any files.";
constexpr const char* kBaseURLHelp = "Optional. The base URL to locate files.";
constexpr const char* kQuietHelp = "Optional. Run this command with minimal output.";
constexpr const char* kLimitRateHelp =
    "Optional. The most bytes per second the whole run downloads, across all concurrent "
    "downloads: a number with an optional suffix k, m or g (powers of 1024), such as 512k or "
    "10M. 0 means no limit.";
constexpr const char* kRetriesHelp =
    "Optional. Max number of times the offline downloader will attempt to download a package. "
    "Must be 1-15.";
constexpr const char* kProxyHelp =
    "Optional. URL to use for outbound HTTP(s) requests. Values may be either a complete URL or "
    "a host[:port], in which case the http scheme is assumed.";
constexpr const char* kStartingSnapshotHelp =
    "The starting snapshot date for the downloads. Expected format: YYYY-MM-DD.";
constexpr const char* kCacheDirHelp =
    "Optional. Specify a custom cache directory to speed up subsequent command runs - this "
    "directory will not be cleaned up by this command.";
constexpr const char* kPackagesHelp = "Optionally validate that all packages are present";
constexpr const char* kReportHelp =
    "Optional. Write a JSON report of the run to this file when the command ends, whether it "
    "succeeded, failed or was interrupted (fields: see the manual page).";
constexpr const char* kGetVerifyHelp =
    "Optional. Check every package archive against the SHA-256 checksum of its record while it "
    "downloads; an archive that does not match is fetched again and, if it still does not "
    "match, the run fails. Off by default: a service whose records carry other digests would "
    "fail every package. A present archive is read only when the record of hashed files does "
    "not vouch for it; --verify=all reads every present archive, to repair damage that left "
    "its size and times as they were (what validate --verify finds).";
constexpr const char* kWaitHelp =
    "Optional. Wait for another run using the destination to end instead of failing.";
constexpr const char* kVerifyHelp =
    "Optionally verify that every package archive matches its SHA-256 checksum; implies "
    "--packages";

// The override flags that exist only behind the test gate.
void addOverrideFlags(CommandNode& c, Settings& s) {
  // When the gate is closed these flags are not registered and the three fields keep the empty
  // strings they were constructed with, so code reading them needs no gate of its own.
  TextFlag(c, s.schemaOverride, "override-schema", "", "Optional. Override the schema version.");
  TextFlag(c, s.majorOverride, "override-major", "", "Optional. Override the major version.");
  TextFlag(c, s.rulesOverride, "override-sysreqs-schema", "",
           "Optional. Override the sysreqs rules schema version.");
}

// Most fields bound here are bound again by newGetCran, which runs later and overwrites the stored
// defaults; the default text of each flag stays the one given here.
std::unique_ptr<CommandNode> newGetBioc(Settings& s, bool testGate) {
  auto c = std::make_unique<CommandNode>();
  c->use = "bioconductor";
  c->shortHelp = kDownloadShort;
  c->example =
      "  vntl-offline-downloader get bioconductor --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination]\n"
      "  vntl-offline-downloader get bioconductor --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination] --versions=release,devel\n"
      "  vntl-offline-downloader get bioconductor --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination] --versions=3.11,3.10,3.9\n";
  c->run = RunGetBioc;
  if (testGate) addOverrideFlags(*c, s);
  TextFlag(*c, s.destination, "destination", "", kDestinationHelp);
  TextFlag(*c, s.reportPath, "report", "", kReportHelp);
  ListFlag(*c, s.biocVersions, "versions", {"all"},
           "The Bioconductor versions for which to download files. Use the aliases 'devel' and "
           "'release' to download the current devel and release versions. If this flag is not "
           "included, all supported versions will be downloaded.");
  TextFlag(*c, s.vntlVersion, "vntl-version", "", kVersionHelp);
  BoolFlag(*c, s.dryrun, "dryrun", 0, false, kDryrunHelp);
  TextFlag(*c, s.cacheDir, "cache-dir", "", kCacheDirHelp);
  IntFlag(*c, s.workerCount, "concurrency", 1,
          "Optional. The number of concurrent downloads. Must be 1-10");
  // This base URL has a field of its own, apart from get cran's, so a different default for one
  // command would not carry over to the other.
  TextFlag(*c, s.baseURLBioc, "base-url", std::string(project::DefaultBaseURL()), kBaseURLHelp);
  BoolFlag(*c, s.quietMode, "quiet", 'q', false, kQuietHelp);
  IntFlag(*c, s.retries, "retries", 10, kRetriesHelp);
  TextFlag(*c, s.proxyURL, "outbound-proxy", "", kProxyHelp);
  TextFlag(*c, s.snapshot, "starting-snapshot", "", kStartingSnapshotHelp);
  TextFlag(*c, s.limitRate, "limit-rate", "", kLimitRateHelp);
  BoolOrAllFlag(*c, s.verifyChecksums, s.verifyAll, "verify", kGetVerifyHelp);
  BoolFlag(*c, s.waitForDestination, "wait", 0, false, kWaitHelp);
  return c;
}

// `catalogue` is read only while the help texts of --r-versions and --linux-distros are put
// together. Nothing in the node refers to it afterwards, so it need not outlive the call.
std::unique_ptr<CommandNode> newGetCran(Settings& s, bool testGate,
                                        const distros::DistroList& catalogue) {
  auto c = std::make_unique<CommandNode>();
  c->use = "cran";
  c->shortHelp = kDownloadShort;
  c->example =
      "  vntl-offline-downloader get cran --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination]\n";
  c->run = RunGetCran;
  // Besides the overrides shared with get bioconductor, the gate opens an end date here; without
  // the gate endSnapshot stays empty.
  if (testGate) {
    addOverrideFlags(*c, s);
    TextFlag(*c, s.endSnapshot, "ending-snapshot", "",
             "Optional. The last snapshot date for the downloads. Expected format: YYYY-MM-DD.");
  }
  TextFlag(*c, s.destination, "destination", "", kDestinationHelp);
  TextFlag(*c, s.reportPath, "report", "", kReportHelp);
  TextFlag(*c, s.vntlVersion, "vntl-version", "", kVersionHelp);
  BoolFlag(*c, s.dryrun, "dryrun", 0, false, kDryrunHelp);
  IntFlag(*c, s.workerCount, "concurrency", 10,
          "Optional. The number of concurrent downloads. Must be greater than 0.");
  TextFlag(*c, s.baseURL, "base-url", std::string(project::DefaultBaseURL()), kBaseURLHelp);
  BoolFlag(*c, s.quietMode, "quiet", 'q', false, kQuietHelp);
  IntFlag(*c, s.retries, "retries", 10, kRetriesHelp);
  TextFlag(*c, s.proxyURL, "outbound-proxy", "", kProxyHelp);
  BoolFlag(*c, s.binaries, "include-binaries", 0, false,
           "Optional. Run this command to download R binaries for faster installs. Requires "
           "--r-versions and either --linux-distros or --windows.");
  ListFlag(*c, s.rVersions, "r-versions", {},
           fmt::format("Required when using --include-binaries. The comma-separated list of R "
                       "versions to download binaries for. Valid R versions include: {}",
                       FormatList(catalogue.RVersions())));
  ListFlag(*c, s.linuxDistros, "linux-distros", {},
           fmt::format("Required when using --include-binaries unless --windows is included. The "
                       "comma-separated list of Linux distributions to download binaries for. "
                       "Valid distributions include: {}",
                       FormatList(catalogue.LinuxDistributions())));
  BoolFlag(*c, s.winBinaries, "windows", 0, false,
           "Required when using --included-binaries unless --linux-distros is included. Use this "
           "flag to specify that Windows binaries should be downloaded.");
  BoolFlag(*c, s.skipSource, "skip-source", 0, false,
           "Optional when --include-binaries is included. Skips download package sources and only "
           "retrieves binaries.");
  TextFlag(*c, s.snapshot, "starting-snapshot", "", kStartingSnapshotHelp);
  // The whole tree is built whichever command is typed, so the field holds 15 for the other
  // commands too, though only this one has the flag.
  IntFlag(*c, s.timeout, "timeout", 15,
          "Download timeout in minutes, increase this value for slow internet connections. 0 "
          "means no limit.");
  TextFlag(*c, s.cacheDir, "cache-dir", "", kCacheDirHelp);
  // Applies to the flag registered last, so this must directly follow the registration of
  // --cache-dir. The same flag of get bioconductor writes to the same field but carries no such
  // notice.
  c->flags.back().deprecated =
      "the destination directory will now be used to speed up subsequent runs.";
  TextFlag(*c, s.limitRate, "limit-rate", "", kLimitRateHelp);
  BoolOrAllFlag(*c, s.verifyChecksums, s.verifyAll, "verify", kGetVerifyHelp);
  BoolFlag(*c, s.waitForDestination, "wait", 0, false, kWaitHelp);
  return c;
}

// Makes what the two validate commands have in common. `use` is left for the caller to set, since
// Name() is empty until then. These commands are built after the get commands, so a field shared
// with them needs the same default here, as it has now; a different one would replace get cran's.
std::unique_ptr<CommandNode> newValidateCommand(Settings& s, RunFunc run, std::string example) {
  auto c = std::make_unique<CommandNode>();
  c->shortHelp = kValidateShort;
  c->example = std::move(example);
  c->run = std::move(run);
  TextFlag(*c, s.destination, "destination", "", kDestinationHelp);
  TextFlag(*c, s.reportPath, "report", "", kReportHelp);
  TextFlag(*c, s.vntlVersion, "vntl-version", "", kVersionHelp);
  BoolFlag(*c, s.validatePackages, "packages", 0, false, kPackagesHelp);
  // A plain boolean, unlike the --verify of the get commands: it is not tied to verifyAll, so
  // there is no second field for an "all" form to set.
  BoolFlag(*c, s.verifyChecksums, "verify", 0, false, kVerifyHelp);
  BoolFlag(*c, s.followLinks, "follow-links", 0, false,
           "Optional. With --verify, follow symbolic links in the destination when reading its "
           "files, for a mirror that spans disks through directory links; without it a file "
           "reached through a link is reported as a link and never read.");
  TextFlag(*c, s.missingList, "missing-list", "",
           "Optional. Write the path (relative to the destination) of every missing or damaged "
           "file to this file, one a line, for rsync --files-from or tar -T on the connected side; "
           "with --verify the whole tree is checked in one pass.");
  return c;
}

std::unique_ptr<CommandNode> newRoot() {
  auto root = std::make_unique<CommandNode>();
  root->use = "vntl-offline-downloader";
  root->shortHelp = "Vantrel";
  root->longHelp = "Vantrel offline downloader.";
  // The root has no work of its own, so running it gives a failed status with this message.
  root->run = [](CommandContext&, const std::vector<std::string>&) -> util::Status {
    return util::Fail("Please choose a command.");
  };
  return root;
}

// get, whose hidden flags every get command inherits.
std::unique_ptr<CommandNode> newGet(Settings& s) {
  // get is given no run function; the work is done by the subcommands added to it later.
  auto get = std::make_unique<CommandNode>();
  get->use = "get [cran|bioconductor]";
  get->shortHelp =
      "Commands to download files required to run Vantrel in an air-gapped environment";
  get->disableFlagParsing = true;
  ListFlag(*get, s.testModeDownloadPrefixes, "test-mode-download-prefixes", {""},
           "The files to actually get (matches package name prefix) when --test-mode=true.",
           /*persistent=*/true);
  BoolFlag(*get, s.testMode, "test-mode", 0, false,
           "Only pretend to download README, source, and binary data; Uses HEAD requests to verify "
           "files are available, and really gets files matching --test-mode-download-prefixes.",
           /*persistent=*/true);
  // The member's own initializer is false; this registration is what turns caching on by default,
  // and as it happens while the tree is built, it does so for every command line.
  BoolFlag(*get, s.useCaching, "cache", 0, true,
           "Enables caching between subsequent calls to the offline downloader",
           /*persistent=*/true);
  // The indices follow the order of registration above: 0 is --test-mode-download-prefixes and 1
  // is --test-mode, while --cache stays visible. A persistent flag added before them would shift
  // the positions and hide the wrong one.
  get->persistentFlags[0].hidden = true;
  get->persistentFlags[1].hidden = true;
  return get;
}

void addValidateCommands(CommandNode& validateNode, Settings& s) {
  auto bioc = newValidateCommand(
      s, RunValidateBioc,
      "  vntl-offline-downloader validate bioconductor --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination]\n"
      "  vntl-offline-downloader validate bioconductor --vntl-version=[Vantrel version] "
      "--destination=[/path/to/destination] --packages\n");
  // The name has to be set here, while `bioc` still owns the node; the next line moves it into the
  // tree.
  bioc->use = "bioconductor";
  validateNode.AddCommand(std::move(bioc));

  auto cran =
      newValidateCommand(s, RunValidateCran,
                         "  vntl-offline-downloader validate cran --vntl-version=[Vantrel version] "
                         "--destination=[/path/to/destination]\n"
                         "  vntl-offline-downloader validate cran --vntl-version=[Vantrel version] "
                         "--destination=[/path/to/destination] --packages\n");
  cran->use = "cran";
  validateNode.AddCommand(std::move(cran));
}

}  // namespace

// Returns commands and settings in one heap object. The flags hold addresses of fields inside that
// object, so handing the owning pointer on leaves them valid, but the tree has to live until the
// chosen command has finished reading its settings.
std::unique_ptr<CommandTree> BuildCommandTree(bool testGate) {
  auto tree = std::make_unique<CommandTree>();
  Settings& s = tree->settings;
  auto& root = tree->root;
  root = newRoot();

  // The pointer remains usable after the move because AddCommand returns the address of the node
  // it stored.
  CommandNode* getNode = root->AddCommand(newGet(s));
  getNode->AddCommand(newGetBioc(s, testGate));
  // Registered after get bioconductor: the shared fields keep get cran's
  // defaults.
  getNode->AddCommand(newGetCran(s, testGate, *distros::NewDistroList({"all"})));

  // Being persistent on the root, this flag reaches each command through InheritedFlags, unless a
  // command declares a "verbose" of its own.
  BoolFlag(*root, s.verboseMode, "verbose", 'v', false, "Provide additional output",
           /*persistent=*/true);

  auto validate = std::make_unique<CommandNode>();
  validate->use = "validate [cran|bioconductor]";
  validate->shortHelp = kValidateShort;
  // `validate` is empty once it has been moved, so the subcommands are added through the reference
  // that AddCommand gives back.
  addValidateCommands(*root->AddCommand(std::move(validate)), s);
  return tree;
}

}  // namespace cmd
