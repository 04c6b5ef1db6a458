#include "cmd/validate/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/printable.h"
#include "util/sha256sums.h"

namespace cmd {
namespace {

// Why `path` may not be taken as a path below the destination; empty when
// it may.
std::string refusal(std::string_view path) {
  if (path.empty()) return "no path";
  if (path.find('\0') != std::string_view::npos) return "the path has a NUL byte";
  if (path.front() == '/') return "the path is absolute";
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return "the path leads out of the destination";
    start = end + 1;
  }
  if (util::CleanPath(path) == ".") return "the path names the destination itself";
  return {};
}

// "# <size> <name>": the size of the file on the next line, whose name is
// given as that line gives it (escaped when it is).
bool sizeLine(std::string_view line, std::int64_t& size, std::string_view& name) {
  if (!line.starts_with("# ")) return false;
  line.remove_prefix(2);
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  const char* first = line.data();
  const char* last = first + space;
  auto [end, ec] = std::from_chars(first, last, size);
  if (ec != std::errc() || end != last || size < 0) return false;
  name = line.substr(space + 1);
  return true;
}

// A digest line as sha256sum writes and reads it: blanks before it, a
// backslash when its name is escaped, 64 hexadecimal digits, a space, then
// a second space or a '*' (binary mode) or the name at once.
struct DigestLine {
  util::Sha256Digest digest{};
  std::string_view nameText;  // as written
  bool escaped = false;
};

std::optional<DigestLine> digestLine(std::string_view line) {
  constexpr std::size_t kHex = 64;
  DigestLine out;
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.starts_with('\\')) {
    out.escaped = true;
    line.remove_prefix(1);
  }
  if (line.size() < kHex + 2 || line[kHex] != ' ') return std::nullopt;
  auto digest = util::ParseSha256(line.substr(0, kHex));
  if (!digest) return std::nullopt;
  out.digest = *digest;
  line.remove_prefix(kHex + 1);
  if (line.front() == ' ' || line.front() == '*') line.remove_prefix(1);
  out.nameText = line;
  return out;
}

}  // namespace

// Takes the manifest's lines one at a time, in order, into a Manifest.
class Manifest::Builder {
 public:
  // The line without its line feed (nor the carriage return of a CRLF
  // line end); a refusal names the line.
  util::Status Line(std::string_view line) {
    ++number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::int64_t size = 0;
    std::string_view sized;
    const bool isSizeLine = sizeLine(line, size, sized);
    if (pending_ && (line.empty() || line.front() == '#')) {
      return util::Failf("line {}: the size line is not followed by its digest line",
                         pending_->line);
    }
    if (isSizeLine) {
      pending_ = Pending{.size = size, .nameText = std::string(sized), .line = number_};
      return {};
    }
    if (line.empty() || line.front() == '#') return {};

    const std::optional<DigestLine> parsed = digestLine(line);
    std::optional<std::string> unescaped;
    if (parsed && parsed->escaped) unescaped = util::UnescapeChecksumName(parsed->nameText);
    if (!parsed || parsed->nameText.empty() || (parsed->escaped && !unescaped))
      return util::Failf("line {}: not a SHA-256 line", number_);
    const std::string_view path = unescaped ? std::string_view(*unescaped) : parsed->nameText;
    if (std::string why = refusal(path); !why.empty())
      return util::Failf("line {}: {}: {}", number_, why, util::Printable(path));

    std::int64_t listedSize = -1;
    if (pending_) {
      if (pending_->nameText != parsed->nameText) {
        return util::Failf("line {}: the size line names {} but the next line names {}",
                           pending_->line, util::Printable(pending_->nameText),
                           util::Printable(parsed->nameText));
      }
      listedSize = pending_->size;
      pending_.reset();
    }
    Manifest& m = manifest_;
    const std::string clean = util::CleanPath(path);
    m.text_->append(clean);
    m.records_.push_back(
        {.pathEnd = m.text_->size(), .size = listedSize, .digest = parsed->digest});
    const auto number = static_cast<std::uint32_t>(m.records_.size() - 1);
    if (m.index_.Insert(number, [&](std::uint32_t n) { return m.path(n); })) {
      return util::Failf("line {}: {} is listed twice", number_, util::Printable(clean));
    }
    return {};
  }

  // The refusal of the next line, which runs past kLongestManifestLine.
  util::Error TooLong() const {
    return util::Error(fmt::format("line {}: longer than a manifest line can be ({} bytes)",
                                   number_ + 1, kLongestManifestLine));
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
    std::string nameText;
    std::size_t line;
  };

  Manifest manifest_;
  std::optional<Pending> pending_;  // a size line waiting for its digest line
  std::size_t number_ = 0;          // of the last line given
};

namespace {

// Cuts text given piece by piece into lines for a Builder, holding at most
// one line's start between pieces: a line longer than kLongestManifestLine
// is refused as soon as that many bytes of it have come.
class LineSplitter {
 public:
  explicit LineSplitter(Manifest::Builder& builder) : builder_(builder) {}

  util::Status Add(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view piece = text.substr(0, end);
      if (partial_.size() + piece.size() > kLongestManifestLine)
        return util::Fail(builder_.TooLong());
      if (end == std::string_view::npos) {
        partial_.append(piece);
        return {};
      }
      util::Status st;
      if (partial_.empty()) {
        st = builder_.Line(piece);
      } else {
        partial_.append(piece);
        st = builder_.Line(partial_);
        partial_.clear();
      }
      if (!st) return st;
      text.remove_prefix(end + 1);
    }
    return {};
  }

  // The last line, when the text does not end in a line feed.
  util::Status Finish() {
    if (partial_.empty()) return {};
    return builder_.Line(partial_);
  }

 private:
  Manifest::Builder& builder_;
  std::string partial_;  // the start of a line an earlier piece ended in
};

}  // namespace

std::optional<std::size_t> Manifest::Find(std::string_view path) const {
  return index_.Find(path, [&](std::uint32_t n) { return this->path(n); });
}

util::Result<std::optional<Manifest>> ReadManifest(const std::string& destination) {
  const std::string path = util::JoinPath({destination, util::kManifestFileName});
  auto file = util::File::OpenRegular(path);
  if (!file) {
    if (file.error().IsNotExist()) return std::nullopt;
    return util::Fail(file.error());
  }
  Manifest::Builder builder;
  LineSplitter lines(builder);
  constexpr std::size_t kBlock = 256 * 1024;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    auto n = file->Read(block.get(), kBlock, path);
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    if (auto st = lines.Add(std::string_view(block.get(), *n)); !st) return util::Fail(st.error());
  }
  if (auto st = lines.Finish(); !st) return util::Fail(st.error());
  auto manifest = builder.Finish();
  if (!manifest) return util::Fail(manifest.error());
  return std::optional(std::move(*manifest));
}

}  // namespace cmd
