/*
 * Maps file names to the digest and file status seen when each was hashed, and moves that map to
 * and from checked lines of text. Lookup, Recorded, Put and Forget first turn the caller's path
 * into a key relative to the root, so SetRoot has to come before them. Load replaces the whole
 * map; Save writes it out and resets the changed flag and the byte count once the commit has
 * succeeded. One mutex guards the map, the flag and the count, while the root is read without it.
 */
#include "getter/hash_record.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/read_file.h"
#include "util/sha256.h"

namespace getter {
namespace {

// The first line of the record in its present form.
constexpr std::string_view kHeader = "# vntl-offline-downloader record of hashed files, form 2\n";

// The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
// 2000000005.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// 32 bits of FNV-1a over a line without its check: a line damaged on disk
// (a digit changed) is refused rather than trusted.
std::uint32_t lineCheck(std::string_view fields, std::string_view path) {
  std::uint32_t h = 2166136261u;
  // The space between the two parts is hashed as it would stand in the line. Save and Load both
  // pass the fields without a trailing space, so their checks agree.
  for (std::string_view part : {fields, std::string_view(" "), path}) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  return h;
}

void appendCheck(std::string& out, std::uint32_t check) {
  static constexpr char digits[] = "0123456789abcdef";
  // Highest digit first, with leading zeros kept: 0x1f becomes 0000001f. Load relies on the fixed
  // width of eight.
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[(check >> shift) & 15];
}

// Takes one field that ends in a space off the front of text. The whole field has to be a number
// in the range of T, so an empty field or "12x" fails, and text then stays as it was.
template <typename T>
bool number(std::string_view& text, T& out) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + space, out);
  if (ec != std::errc() || p != text.data() + space) return false;
  text.remove_prefix(space + 1);
  return true;
}

bool isDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void HashRecord::SetRoot(const std::string& root) { root_ = util::CleanPath(root); }

bool HashRecord::Changed() const {
  std::lock_guard lk(mu_);
  return changed_;
}

std::int64_t HashRecord::UnsavedBytes() const {
  std::lock_guard lk(mu_);
  return unsavedBytes_;
}

std::optional<std::string> HashRecord::key(const std::string& path) const {
  std::string clean = util::CleanPath(path);
  if (root_.empty()) return clean;
  // Clean relative names are their own keys here. The root itself, absolute paths and paths that
  // climb out through ".." have none.
  if (root_ == ".") {
    if (clean == "." || clean.starts_with('/') || clean == ".." || clean.starts_with("../"))
      return std::nullopt;
    return clean;
  }
  // For the root "/" the prefix is empty, so the slash test below falls on the first character and
  // "/a" gives the key "a".
  const std::string_view prefix = root_ == "/" ? std::string_view() : std::string_view(root_);
  // The length is tested first, which keeps the index in range and refuses the root itself. The
  // slash test keeps "/data2/x" from counting as below "/data".
  if (clean.size() <= prefix.size() + 1 || !clean.starts_with(prefix) ||
      clean[prefix.size()] != '/')
    return std::nullopt;
  return clean.substr(prefix.size() + 1);
}

void HashRecord::Load(const std::string& path) {
  std::lock_guard lk(mu_);
  // Cleared before the file is read, so a failed read leaves an empty record that counts as
  // unchanged.
  entries_.Clear();
  changed_ = false;
  unsavedBytes_ = 0;
  auto data = util::ReadFile(path);
  // A record of an earlier form lacks what tells a file changed in place:
  // it counts as nothing recorded.
  if (!data || !std::string_view(*data).starts_with(kHeader)) return;
  std::string_view text = *data;
  text.remove_prefix(kHeader.size());
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // cut short: the last line is unusable
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // 66 is 64 digits, a space and at least one character more. A line that fails here or below is
    // skipped and reading goes on with the next.
    if (line.size() < 66 || line[64] != ' ' || !isDigest(line.substr(0, 64))) continue;
    const std::string_view whole = line;
    Entry e;
    e.digest = *util::ParseSha256(line.substr(0, 64));
    line.remove_prefix(65);
    std::uint32_t check = 0;
    if (!number(line, e.size) || !number(line, e.mtimeNs) || !number(line, e.ctimeNs) ||
        !number(line, e.dev) || !number(line, e.inode))
      continue;
    // The line now begins at its check, so what lies before it, less one space, is the text Save
    // hashed as fields.
    const std::string_view fields = whole.substr(0, whole.size() - line.size() - 1);
    if (line.size() < 10 || line[8] != ' ') continue;
    auto [p, ec] = std::from_chars(line.data(), line.data() + 8, check, 16);
    if (ec != std::errc() || p != line.data() + 8) continue;
    // What remains is the name. It stands last in the line and so may contain spaces.
    line.remove_prefix(9);
    if (lineCheck(fields, line) != check) continue;
    entries_.Put(line) = e;
  }
}

util::Status HashRecord::Save(const std::string& path) {
  // Line by line through a small buffer: the record of a large mirror is
  // never held a second time as text.
  constexpr std::size_t kPiece = 64 * 1024;
  // Held through the disk writes: other threads that look up or put entries wait until the save is
  // over.
  std::lock_guard lk(mu_);
  auto file = util::AtomicFile::Create(path, 0644);
  if (!file) return std::unexpected(file.error());
  std::string out;
  out.reserve(kPiece + 4096);
  util::Status written = file->Write(kHeader);
  std::string fields;
  entries_.ForEach([&](std::string_view name, const Entry& e) {
    // A name with a newline would break its line in two, so it is left out. After a failed write
    // the remaining entries are passed over.
    if (!written || name.find('\n') != std::string_view::npos) return;
    fields.clear();
    fields += util::HexDigest(e.digest);
    for (std::int64_t n : {e.size, e.mtimeNs, e.ctimeNs}) fields += ' ' + std::to_string(n);
    for (std::uint64_t n : {e.dev, e.inode}) fields += ' ' + std::to_string(n);
    out += fields;
    out += ' ';
    appendCheck(out, lineCheck(fields, name));
    out += ' ';
    out += name;
    out += '\n';
    if (out.size() >= kPiece) {
      written = file->Write(out);
      out.clear();
    }
  });
  if (!written) return written;
  if (auto st = file->Write(out); !st) return st;
  // The flag and the count are reset after a successful commit, so a failed save still shows as
  // unsaved work.
  auto st = file->Commit();
  if (st) {
    changed_ = false;
    unsavedBytes_ = 0;
  }
  return st;
}

bool HashRecord::Entry::Describes(const struct stat& st) const {
  return size == st.st_size && mtimeNs == nanoseconds(st.st_mtim) &&
         ctimeNs == nanoseconds(st.st_ctim) && dev == static_cast<std::uint64_t>(st.st_dev) &&
         inode == static_cast<std::uint64_t>(st.st_ino);
}

void HashRecord::DropStale() {
  std::lock_guard lk(mu_);
  // Names are gathered first and erased afterwards, so the map does not change while ForEach walks
  // it.
  std::vector<std::string> gone;
  entries_.ForEach([&](std::string_view name, const Entry& e) {
    const std::string path = root_.empty() ? std::string(name) : util::JoinPath({root_, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        e.dev != static_cast<std::uint64_t>(st.st_dev) ||
        e.inode != static_cast<std::uint64_t>(st.st_ino))
      gone.emplace_back(name);
  });
  for (const auto& name : gone) entries_.Erase(name);
  if (!gone.empty()) changed_ = true;
}

std::optional<std::string> HashRecord::Lookup(const std::string& path,
                                              const struct stat& st) const {
  auto name = key(path);
  if (!name) return std::nullopt;
  std::lock_guard lk(mu_);
  const Entry* found = entries_.Find(*name);
  if (found == nullptr) return std::nullopt;
  if (!found->Describes(st)) return std::nullopt;
  std::string hex;
  hex.reserve(64);
  hex += util::HexDigest(found->digest);
  return hex;
}

std::optional<std::string> HashRecord::Recorded(const std::string& path,
                                                const struct stat& st) const {
  auto name = key(path);
  if (!name) return std::nullopt;
  std::lock_guard lk(mu_);
  const Entry* found = entries_.Find(*name);
  if (found == nullptr || found->dev != static_cast<std::uint64_t>(st.st_dev) ||
      found->inode != static_cast<std::uint64_t>(st.st_ino))
    return std::nullopt;
  std::string hex;
  hex.reserve(64);
  hex += util::HexDigest(found->digest);
  return hex;
}

void HashRecord::Put(const std::string& path, const struct stat& st, std::string_view digest) {
  auto name = key(path);
  if (!name) return;
  auto bytes = util::ParseSha256(digest);
  std::lock_guard lk(mu_);
  // A digest that does not parse also removes what was recorded under this name, so an older
  // digest does not stand in for it.
  if (!bytes) {
    if (entries_.Erase(*name)) changed_ = true;
    return;
  }
  entries_.Put(*name) = Entry{*bytes,
                              st.st_size,
                              nanoseconds(st.st_mtim),
                              nanoseconds(st.st_ctim),
                              static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  changed_ = true;
  unsavedBytes_ += st.st_size;
}

void HashRecord::Forget(const std::string& path) {
  auto name = key(path);
  if (!name) return;
  std::lock_guard lk(mu_);
  if (entries_.Erase(*name)) changed_ = true;
}

}  // namespace getter
