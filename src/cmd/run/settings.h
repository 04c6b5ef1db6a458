#pragma once

// The settings record of one command line: one field per flag value of every
// command. It is made when the command tree is built, filled by the parser
// and handed to the run function, which only reads it.
//
// Flags of different commands are bound to the same field, and registering a
// flag stores its default into the field at once, so a shared field starts
// with the default of the flag registered last (see BuildCommandTree). The
// one place where a user sees this: get bioconductor's --concurrency shows
// "default 1" in its help, but the field holds get cran's default 10, so
// get bioconductor runs with 10 workers when the flag is absent.

#include <filesystem>
#include <string>
#include <vector>

namespace cmd {

struct Settings {
  bool verboseMode = false;
  bool useCaching = false;
  bool testMode = false;
  std::vector<std::string> testModeDownloadPrefixes;
  std::string destination;
  std::string vntlVersion;
  bool dryrun = false;
  bool quietMode = false;
  int workerCount = 0;
  int retries = 0;
  std::string proxyURL;
  std::string snapshot;
  std::string cacheDir;
  std::string schemaOverride;
  std::string majorOverride;
  std::string rulesOverride;
  std::string endSnapshot;
  std::string baseURL;
  std::string baseURLBioc;
  std::vector<std::string> biocVersions;
  bool binaries = false;
  std::vector<std::string> rVersions;
  std::vector<std::string> linuxDistros;
  bool winBinaries = false;
  bool skipSource = false;
  int timeout = 0;         // minutes
  std::string reportPath;  // --report: where the JSON report goes; "" for none
  std::string limitRate;   // bytes per second, as given; "" or "0" means no limit
  bool validatePackages = false;
  bool verifyChecksums = false;  // implies validatePackages
  // get --verify=all: every present archive is read, whatever the record
  // of hashed files says (with verifyChecksums).
  bool verifyAll = false;
  std::string
      missingList;  // validate --missing-list: where the paths to copy again go; "" for none
  bool followLinks =
      false;  // validate --follow-links: links in the tree are followed when it is read
  bool waitForDestination = false;  // --wait: a busy destination is waited for

  // Permission bits of every directory the commands create.
  std::filesystem::perms dirPerm = std::filesystem::perms::owner_all;
};

}  // namespace cmd
