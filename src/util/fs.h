#pragma once

// Small file-system helpers that the rest of the program shares: creating a
// directory with its parents, a temporary directory that removes itself, and
// a temporary file without a name.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/atomic_file.h"
#include "util/error.h"

namespace util {

// Creates `path` and every missing parent with the permission bits `mode`.
// Existing directories are no error. A failure is the system's error for the
// directory that could not be made, such as "mkdir /x: Permission denied".
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// Slash-separated path handling, the same on every platform: CleanPath
// gives the shortest equivalent path (no doubled slashes, no "." elements,
// ".." resolved lexically, no trailing slash; "" becomes "."), and JoinPath
// joins the non-empty elements with "/" and cleans the result ("" when every
// element is empty).
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether `path` names `dir` itself or something below it, once both are
// made absolute and every link in the part of them that exists is resolved
// (neither has to exist).
bool PathWithin(const std::string& path, const std::string& dir);

// The system's temporary directory: $TMPDIR, else /tmp.
std::string TempBase();

// A new, empty file in the system's temporary directory, open for reading and
// writing, that has no name: nothing is left behind whichever way the program
// ends, and its space is freed when it is closed. (Where the file system has
// no unnamed files, a hidden file is created and its name removed at once.)
Result<File> CreateUnnamedTempFile();

// A uniquely named directory below the system's temporary directory
// ($TMPDIR, else /tmp), removed with all its content when the object is
// destroyed.
class TempDir {
 public:
  // Creates the directory; its name starts with `prefix` followed by a
  // random suffix.
  static Result<TempDir> Create(std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Removes the directory now; the destructor then does nothing.
  void Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace util
