#pragma once

// The directories a run removes before it ends (a staging area, say): the
// files below them are on record nowhere (size cache, record of hashed
// files, validators) and need no flush. Safe to use from several threads.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace getter {

// `path` lies below `dir` (both clean).
bool IsBelow(std::string_view path, std::string_view dir);

class TransientDirs {
 public:
  void Add(const std::string& dir);
  // `path` lies below one of them.
  bool Covers(std::string_view path) const;
  // `dir` is one of them or lies below one.
  bool CoversDir(const std::string& dir) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> dirs_;  // clean
};

}  // namespace getter
