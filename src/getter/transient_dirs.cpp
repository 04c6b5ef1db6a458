/*
 * Keeps a list of directories, cleaned as they are added, and tells by path prefix whether a path
 * lies in one of them.
 */
#include "getter/transient_dirs.h"

#include <algorithm>
#include <mutex>

#include "util/fs.h"

namespace getter {

bool IsBelow(std::string_view path, std::string_view dir) {
  // The slash check keeps siblings apart: `/a/bc` starts with `/a/b` but is not below it.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

void TransientDirs::Add(const std::string& dir) {
  std::unique_lock lk(mu_);
  dirs_.push_back(util::CleanPath(dir));
}

// The path is compared as given, so it must already be clean.
bool TransientDirs::Covers(std::string_view path) const {
  std::shared_lock lk(mu_);
  return std::any_of(dirs_.begin(), dirs_.end(),
                     [&](const std::string& dir) { return IsBelow(path, dir); });
}

bool TransientDirs::CoversDir(const std::string& dir) const {
  const std::string clean = util::CleanPath(dir);
  std::shared_lock lk(mu_);
  return std::any_of(dirs_.begin(), dirs_.end(),
                     [&](const std::string& t) { return clean == t || IsBelow(clean, t); });
}

}  // namespace getter
