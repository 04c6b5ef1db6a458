#include "cmd/validate_manifest.h"

#include <charconv>
#include <unordered_set>

#include "util/fs.h"
#include "util/read_file.h"

namespace cmd {
namespace {

// Why `path` may not be taken as a path below the destination; empty when
// it may.
std::string refusal(std::string_view path) {
  if (path.empty()) return "no path";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "the path has a control character";
  }
  if (path.front() == '/') return "the path is absolute";
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return "the path leads out of the destination";
    start = end + 1;
  }
  if (util::CleanPath(path) == ".") return "the path names the destination itself";
  return {};
}

// "# <size> <path>": the size of the file on the next line.
bool sizeLine(std::string_view line, std::int64_t& size, std::string_view& path) {
  if (!line.starts_with("# ")) return false;
  line.remove_prefix(2);
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  const char* first = line.data();
  const char* last = first + space;
  auto [end, ec] = std::from_chars(first, last, size);
  if (ec != std::errc() || end != last || size < 0) return false;
  path = line.substr(space + 1);
  return true;
}

}  // namespace

util::Result<std::vector<ManifestEntry>> ParseManifest(std::string_view text) {
  std::vector<ManifestEntry> entries;
  std::unordered_set<std::string> seen;
  struct Pending {
    std::int64_t size;
    std::string_view path;
    std::size_t line;
  };
  std::optional<Pending> pending;  // a size line waiting for its digest line
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;

    std::int64_t size = 0;
    std::string_view sized;
    const bool isSizeLine = sizeLine(line, size, sized);
    if (pending && (line.empty() || line.front() == '#')) {
      return util::Failf("line {}: the size line is not followed by its digest line",
                         pending->line);
    }
    if (isSizeLine) {
      pending = Pending{.size = size, .path = sized, .line = number};
      continue;
    }
    if (line.empty() || line.front() == '#') continue;

    // "<64 hex>  <path>", or " *" for sha256sum's binary mode.
    constexpr std::size_t kHex = 64;
    std::optional<Sha256Digest> digest;
    if (line.size() > kHex + 2) digest = ParseSha256(line.substr(0, kHex));
    if (!digest || line[kHex] != ' ' || (line[kHex + 1] != ' ' && line[kHex + 1] != '*'))
      return util::Failf("line {}: not a SHA-256 line", number);
    const std::string_view path = line.substr(kHex + 2);
    if (std::string why = refusal(path); !why.empty())
      return util::Failf("line {}: {}: {}", number, why, path);

    ManifestEntry entry{.path = util::CleanPath(path), .size = -1, .digest = *digest};
    if (pending) {
      if (pending->path != path) {
        return util::Failf("line {}: the size line names {} but the next line names {}",
                           pending->line, pending->path, path);
      }
      entry.size = pending->size;
      pending.reset();
    }
    if (!seen.insert(entry.path).second)
      return util::Failf("line {}: {} is listed twice", number, entry.path);
    entries.push_back(std::move(entry));
  }
  if (pending) {
    return util::Failf("line {}: the size line is not followed by its digest line", pending->line);
  }
  return entries;
}

util::Result<std::optional<std::vector<ManifestEntry>>> ReadManifest(
    const std::string& destination) {
  auto text = util::ReadFile(util::JoinPath({destination, kManifestName}));
  if (!text) {
    if (text.error().IsNotExist()) return std::nullopt;
    return util::Fail(text.error());
  }
  auto entries = ParseManifest(*text);
  if (!entries) return util::Fail(entries.error());
  return std::optional(std::move(*entries));
}

}  // namespace cmd
