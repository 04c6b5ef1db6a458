// The partial files of a batch's items and the checks that decide whether
// bytes found on disk may be continued.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "getter/batch_state.h"
#include "util/atomic_file.h"

namespace getter {
namespace {

// Files above this size keep their validator on disk while they arrive, so
// that a later run can resume them; smaller ones are cheaper to fetch anew.
constexpr std::int64_t kMetaThreshold = 1 << 20;

}  // namespace

namespace batching {

// Only a regular file with a single link, owned by the effective user, may be continued; a hard
// link would let writes here change a file known under another name.
bool trustedTemporary(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// A path that is already gone counts as success. The rmdir fallback clears a directory that sits
// at the name, but only an empty one; otherwise its errno is the one reported.
util::Status removeTemporary(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  }
  return util::Fail(util::Error::System("remove", path, errno));
}

// Reads back what writeValidator wrote: the validator on the first line, then optionally the total
// size. O_NONBLOCK keeps the open from hanging on a FIFO, which the check after fstat then
// refuses. There is a single read, so a first line that does not end within 4096 bytes yields
// nothing.
std::optional<Validator> readValidator(const std::string& meta) {
  auto file = util::File::Open(meta, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0 || !trustedTemporary(st)) return std::nullopt;
  char buf[4096];
  auto n = file->Read(buf, sizeof buf, meta);
  if (!n || *n == 0) return std::nullopt;
  std::string_view text(buf, *n);
  auto nl = text.find('\n');
  if (nl == std::string_view::npos || nl == 0) return std::nullopt;  // cut short: useless
  Validator v{std::string(text.substr(0, nl))};
  text.remove_prefix(nl + 1);
  // The total counts only when its newline is there too, so a size cut from 52000 to 52 is not
  // believed. A bad total leaves the validator usable and the total at its default.
  if (auto end = text.find('\n'); end != std::string_view::npos) {
    std::int64_t total = 0;
    auto digits = text.substr(0, end);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
    if (ec == std::errc() && p == digits.data() + digits.size() && total >= 0) v.total = total;
  }
  return v;
}

// The old file goes first because O_EXCL refuses an existing name. A negative total means unknown
// and is left out, which readValidator accepts.
bool writeValidator(const std::string& meta, const std::string& validator, std::int64_t total) {
  if (!removeTemporary(meta)) return false;
  auto file = util::File::Open(meta, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file) return false;
  std::string text = validator + "\n";
  if (total >= 0) text += std::to_string(total) + "\n";
  return file->WriteAll(text, meta) && file->Close(meta);
}

// Weak ETags are passed over because they do not promise identical bytes, which joining two parts
// of a body needs. An empty result means that the partial file cannot be resumed later.
std::string resumeValidator(const ResponseHead& head) {
  if (head.etag && !head.etag->starts_with("W/") && !head.etag->starts_with("w/") &&
      !head.etag->empty())
    return *head.etag;
  return head.lastModified.value_or("");
}

}  // namespace batching

using namespace batching;

// The result can be put directly before a relative name: "a/b" gives "a/b/", "." gives an empty
// prefix, and "/" stays as it is instead of becoming "//".
std::string Batch::Impl::prefixOf(const std::string& dir) {
  std::string clean = util::CleanPath(dir);
  if (clean == ".") return "";
  if (clean == "/") return clean;
  return clean + "/";
}

void Batch::Impl::nameTemporaries(Item& item) {
  if (!item.part.empty()) return;
  item.part = util::TempPathFor(item.path, kPartSuffix);
  item.meta = util::TempPathFor(item.path, kMetaSuffix);
}

// Failed removals are ignored and the flags cleared anyway: startFile removes whatever is at the
// part's name before it creates a new one.
void Batch::Impl::dropPartial(Item& item) {
  if (item.partOnDisk) (void)removeTemporary(item.part);
  if (item.metaOnDisk) (void)removeTemporary(item.meta);
  item.partOnDisk = item.metaOnDisk = false;
  item.have = 0;
  item.total = -1;
  item.validator.clear();
}

// Device and inode show that the path still names the file this item wrote. It may be longer than
// `have`, since appendTo cuts the excess, but a shorter one has lost counted bytes.
bool Batch::Impl::partStillHolds(const Item& item, const struct stat& st) const {
  return trustedTemporary(st) && st.st_dev == item.partDev && st.st_ino == item.partIno &&
         st.st_size >= item.have;
}

// Bytes are kept only with a validator on disk, since without one a later run could not tell
// whether they belong to the server's present file. Small files get theirs here, as startFile
// wrote none.
void Batch::Impl::keepOrDropPartial(Item& item) {
  if (item.have > 0 && !item.validator.empty()) {
    if (!item.metaOnDisk) item.metaOnDisk = writeValidator(item.meta, item.validator, item.total);
    if (item.metaOnDisk) return;
  }
  dropPartial(item);
}

// The reply must start exactly where our bytes end. With `have` at 1000, a range of 1000-4999
// fits, and a Content-Length, if sent, must be 4000. A known total must match; an unknown one is
// taken from the range.
bool Batch::Impl::continuesOurBytes(const Transfer& t, Item& item) {
  auto range = ParseContentRange(t.head.contentRange);
  if (!range || range->first != item.have) return false;
  if (t.head.contentLength) {
    auto length = ParseContentLength(t.head.contentLength);
    if (!length || *length != range->last - range->first + 1) return false;
  }
  if (item.total >= 0) return range->total == item.total;
  item.total = range->total;
  return true;
}

util::Status Batch::Impl::appendTo(Transfer& t, Item& item) {
  // Opened for reading as well as writing, because hashPrefix reads the old bytes through the same
  // descriptor.
  auto file = util::File::Open(item.part, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (!file || ::fstat(file->Fd(), &st) != 0 || !partStillHolds(item, st)) {
    // A part that is gone or was replaced is no error: the caller sees `restart` on a successful
    // return.
    t.restart = true;
    return {};
  }
  t.file = std::move(*file);
  t.appending = true;
  startDigest(t, item);
  // The digest covers the bytes we already have, read once.
  if (t.digest || t.hashing) {
    if (auto hashed = hashPrefix(t, item); !hashed) return hashed;
  }
  const int fd = t.file.Fd();
  // Bytes beyond those counted (written before a failure was noticed)
  // are cut off; the file never grows here.
  if ((st.st_size > item.have && ::ftruncate(fd, item.have) != 0) ||
      ::lseek(fd, item.have, SEEK_SET) < 0)
    return util::Fail(util::Error::System("seek", item.part, errno));
  return {};
}

// Begins the item anew at byte 0, recording the new file's device and inode for the later check in
// partStillHolds.
util::Status Batch::Impl::startFile(Transfer& t, Item& item) {
  std::int64_t size = -1;
  if (auto length = ParseContentLength(t.head.contentLength)) size = *length;
  if (auto removed = removeTemporary(item.part); !removed) return removed;
  // Cleared before the open, so that a failure there does not leave the item claiming a file it no
  // longer has.
  item.partOnDisk = false;
  auto file = util::File::Open(item.part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file) return util::Fail(file.error());
  t.file = std::move(*file);
  struct stat st {};
  if (::fstat(t.file.Fd(), &st) != 0)
    return util::Fail(util::Error::System("stat", item.part, errno));
  item.partOnDisk = true;
  item.partDev = st.st_dev;
  item.partIno = st.st_ino;
  item.have = 0;
  item.total = size;
  if (size >= 0) expect(item, size);
  startDigest(t, item);
  std::string validator = resumeValidator(t.head);
  // A stored validator that differs describes an earlier body; left in place, it would vouch for
  // bytes that it does not match.
  if (validator != item.validator && item.metaOnDisk) {
    (void)removeTemporary(item.meta);
    item.metaOnDisk = false;
  }
  item.validator = std::move(validator);
  // An unknown size is treated as large. A file of exactly 1048576 bytes is not above the
  // threshold and gets no validator file yet.
  if (!item.validator.empty() && !item.metaOnDisk && (size < 0 || size > kMetaThreshold))
    item.metaOnDisk = writeValidator(item.meta, item.validator, item.total);
  return {};
}

// Expects the file offset at 0, as after a fresh open, and leaves it after the hashed bytes.
// Reaching the end before `have` bytes were read is reported as EIO, since the digest would
// otherwise cover less than the item counts.
util::Status Batch::Impl::hashPrefix(Transfer& t, const Item& item) {
  std::vector<char> buf(256 * 1024);
  std::int64_t left = item.have;
  while (left > 0) {
    auto n = t.file.Read(buf.data(),
                         static_cast<std::size_t>(
                             std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))),
                         item.part);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return util::Fail(util::Error::System("read", item.part, EIO));
    hash(t, buf.data(), *n);
    left -= static_cast<std::int64_t>(*n);
  }
  return {};
}

}  // namespace getter
