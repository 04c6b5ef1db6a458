/*
 * Wraps POSIX calls and std::filesystem for paths and temporary storage. JoinPath passes its
 * joined text to CleanPath, which never touches the file system, while MakeDirs and PathWithin do.
 * TempBase supplies the directory in which CreateUnnamedTempFile and TempDir::Create make their
 * entries. A TempDir owns a directory as long as its path_ is non-empty.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <vector>

namespace util {

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error::System("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::System("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this directory.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    // The recursion ends at the first ancestor that exists, or at a path with no parent to make:
    // for "/a/b/" the parent is "/a", whose only slash is at 0, so it is made directly.
    auto st_parent = MakeDirs(parent, mode);
    if (!st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, since the stat below may overwrite errno.
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::System("mkdir", path, err));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." cancels the element before it; with none left it is kept in a relative path and
      // dropped at the root. "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  // Compares whole path elements, not characters, so /a/bc is not taken to be within /a/b.
  const auto dirEnd = std::mismatch(d.begin(), d.end(), p.begin(), p.end()).first;
  // A trailing separator leaves an empty last element behind.
  return dirEnd == d.end() || (std::next(dirEnd) == d.end() && dirEnd->empty());
}

std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

Result<File> CreateUnnamedTempFile() {
  const std::string base = TempBase();
  auto file = File::Open(base, O_RDWR | O_TMPFILE, 0600);
  if (file) return file;
  // EISDIR from kernels that do not know O_TMPFILE, EOPNOTSUPP from file
  // systems that do not support it.
  const int why = file.error().Code().value();
  if (why != EISDIR && why != EOPNOTSUPP && why != EINVAL) return file;
  std::string templ = base + "/" + std::string(kTempPrefix) + "unnamed-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("mkstemp", templ, errno));
  File named(fd);
  // The open descriptor keeps the file usable after its name is gone.
  if (::unlink(buf.data()) != 0) {
    const int err = errno;
    return Fail(Error::System("remove", buf.data(), err));
  }
  return named;
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::string templ = TempBase() + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(Error::System("mkdtemp", templ, errno));
  return TempDir(std::string(buf.data()));
}

// A moved-from string may keep its text, so it is cleared; otherwise both objects would remove the
// same directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, or nothing would remove it later; the self-assignment
    // check keeps an object from deleting its own.
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // With ec given, file-system errors are not thrown, which matters in the destructor. path_ is
  // cleared whatever the outcome.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace util
