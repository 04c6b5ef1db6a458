#pragma once

// The command object handed to run functions: it prints the command's
// messages (one line each, to the error stream), knows which flags the user
// gave, and lets the run function switch the usage text off for its later
// errors.

#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "getter/downloader.h"

namespace cmd {

class CommandContext : public getter::Command {
 public:
  // Prints to std::cout (progress output) and std::cerr (messages).
  CommandContext();
  // Prints to the given streams; tests use this to capture output.
  CommandContext(std::ostream& out, std::ostream& err);

  // One message line on the error stream. Safe to call from several threads.
  void Println(std::string_view line) override;
  // Text on the error stream as given, without an added line break.
  void Print(std::string_view text);

  // Where the progress display writes (standard output in the program).
  std::ostream& Out() { return *out_; }
  // Where messages go (standard error in the program).
  std::ostream& Err() { return *err_; }
  // Serialises writers that use Out() or Err() directly.
  std::mutex& OutputMutex() { return mu_; }

  // After this call, an error the run function returns is printed without
  // the command's usage text.
  void SilenceUsage() { usageSilenced_ = true; }
  bool UsageSilenced() const { return usageSilenced_; }

  // Whether the flag (long name without dashes, such as "r-versions") was
  // given on the command line; a list flag counts as given when it was used
  // at least once, even with an empty value.
  bool Changed(std::string_view flag) const;
  void MarkChanged(std::string flag) { changed_.insert(std::move(flag)); }

  // The full name of the command being run, such as
  // "vntl-offline-downloader get cran".
  const std::string& CommandPath() const { return path_; }
  void SetCommandPath(std::string path) { path_ = std::move(path); }

 private:
  std::ostream* out_;
  std::ostream* err_;
  std::mutex mu_;
  bool usageSilenced_ = false;
  std::set<std::string, std::less<>> changed_;
  std::string path_;
};

}  // namespace cmd
