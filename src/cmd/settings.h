#pragma once

// The program-wide settings record: one field per flag value of every
// command. Flags of different commands may be bound to the same field; the
// record exists once per process and every command reads it.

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
  int timeout = 0;        // minutes
  std::string limitRate;  // bytes per second, as given; "" or "0" means no limit
  bool validatePackages = false;
  bool verifyChecksums = false;  // implies validatePackages

  // Permission bits of every directory the commands create.
  std::filesystem::perms dirPerm = std::filesystem::perms::owner_all;
};

// The one settings record of the process. Flag defaults are stored into it
// when the command tree is built (see Execute in root.h).
Settings& settings();

}  // namespace cmd
