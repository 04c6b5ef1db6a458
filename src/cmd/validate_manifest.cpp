#include "cmd/validate_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/fs.h"
#include "util/atomic_file.h"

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

// Takes the manifest's lines one at a time, in order, into a Manifest.
class Manifest::Builder {
 public:
  // `textSize` is the size of the whole text, to set room aside for the
  // entries at once: room that is not filled costs no memory.
  explicit Builder(std::size_t textSize) {
    constexpr std::size_t kShortestLine = 64 + 2 + 1 + 1;
    manifest_.text_->reserve(textSize);
    manifest_.records_.reserve(textSize / kShortestLine + 1);
  }

  // The line without its line feed; a refusal names the line.
  util::Status Line(std::string_view line) {
    ++number_;
    std::int64_t size = 0;
    std::string_view sized;
    const bool isSizeLine = sizeLine(line, size, sized);
    if (pending_ && (line.empty() || line.front() == '#')) {
      return util::Failf("line {}: the size line is not followed by its digest line",
                         pending_->line);
    }
    if (isSizeLine) {
      pending_ = Pending{.size = size, .path = std::string(sized), .line = number_};
      return {};
    }
    if (line.empty() || line.front() == '#') return {};

    // "<64 hex>  <path>", or " *" for sha256sum's binary mode.
    constexpr std::size_t kHex = 64;
    std::optional<Sha256Digest> digest;
    if (line.size() > kHex + 2) digest = ParseSha256(line.substr(0, kHex));
    if (!digest || line[kHex] != ' ' || (line[kHex + 1] != ' ' && line[kHex + 1] != '*'))
      return util::Failf("line {}: not a SHA-256 line", number_);
    const std::string_view path = line.substr(kHex + 2);
    if (std::string why = refusal(path); !why.empty())
      return util::Failf("line {}: {}: {}", number_, why, path);

    std::int64_t listedSize = -1;
    if (pending_) {
      if (pending_->path != path) {
        return util::Failf("line {}: the size line names {} but the next line names {}",
                           pending_->line, pending_->path, path);
      }
      listedSize = pending_->size;
      pending_.reset();
    }
    Manifest& m = manifest_;
    const std::string clean = util::CleanPath(path);
    m.text_->append(clean);
    m.records_.push_back({.pathEnd = m.text_->size(), .size = listedSize, .digest = *digest});
    const auto number = static_cast<std::uint32_t>(m.records_.size() - 1);
    if (m.index_.Insert(number, [&](std::uint32_t n) { return m.path(n); })) {
      return util::Failf("line {}: {} is listed twice", number_, clean);
    }
    return {};
  }

  // The manifest, once every line has been given.
  util::Result<Manifest> Finish() {
    if (pending_) {
      return util::Failf("line {}: the size line is not followed by its digest line",
                         pending_->line);
    }
    return std::move(manifest_);
  }

 private:
  struct Pending {
    std::int64_t size;
    std::string path;
    std::size_t line;
  };

  Manifest manifest_;
  std::optional<Pending> pending_;  // a size line waiting for its digest line
  std::size_t number_ = 0;          // of the last line given
};

std::optional<std::size_t> Manifest::Find(std::string_view path) const {
  return index_.Find(path, [&](std::uint32_t n) { return this->path(n); });
}

util::Result<Manifest> ParseManifest(std::string_view text) {
  Manifest::Builder builder(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto st = builder.Line(text.substr(start, end - start)); !st) return util::Fail(st.error());
    start = end + 1;
  }
  return builder.Finish();
}

util::Result<std::optional<Manifest>> ReadManifest(const std::string& destination) {
  const std::string path = util::JoinPath({destination, kManifestName});
  struct stat status {};
  auto file = util::File::OpenRegular(path, &status);
  if (!file) {
    if (file.error().IsNotExist()) return std::nullopt;
    return util::Fail(file.error());
  }
  Manifest::Builder builder(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)));
  constexpr std::size_t kBlock = 1 << 20;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  std::string partial;  // the start of a line the last block ended in
  for (;;) {
    auto n = file->Read(block.get(), kBlock, path);
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    std::string_view text(block.get(), *n);
    for (;;) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) {
        partial.append(text);
        break;
      }
      util::Status st;
      if (partial.empty()) {
        st = builder.Line(text.substr(0, end));
      } else {
        partial.append(text.substr(0, end));
        st = builder.Line(partial);
        partial.clear();
      }
      if (!st) return util::Fail(st.error());
      text.remove_prefix(end + 1);
    }
  }
  if (!partial.empty()) {
    if (auto st = builder.Line(partial); !st) return util::Fail(st.error());
  }
  auto manifest = builder.Finish();
  if (!manifest) return util::Fail(manifest.error());
  return std::optional(std::move(*manifest));
}

}  // namespace cmd
