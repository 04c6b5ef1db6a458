#include "cranifest/metadata/padded_file.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace metadata::detail {

namespace {

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

PaddedBuffer Allocate(std::size_t size) {
  PaddedBuffer buf;
  buf.capacity = size + kPadding;
  // Not zero-filled: the content is about to be written over.
  buf.data = std::make_unique_for_overwrite<char[]>(buf.capacity);
  AdviseFilledSoon(buf.data.get(), buf.capacity);
  return buf;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

void AdviseFilledSoon(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  // Advice only: a failure leaves ordinary pages.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void AdviseHeapGrowth() {
#if defined(MADV_HUGEPAGE) && defined(__GLIBC__)
  static const bool advised = [] {
    // The heap grows by extending its topmost mapping, which keeps that
    // mapping's advice: advising the page just below the break covers all
    // later growth.
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    if (brk == static_cast<std::uintptr_t>(-1) || brk < pageSize) return false;
    const std::uintptr_t page = (brk - 1) & ~(pageSize - 1);
    return ::madvise(reinterpret_cast<void*>(page), pageSize, MADV_HUGEPAGE) == 0;
  }();
  (void)advised;
#endif
}

PaddedBuffer CopyPadded(std::string_view text) {
  PaddedBuffer buf = Allocate(text.size());
  if (!text.empty()) std::memcpy(buf.data.get(), text.data(), text.size());
  buf.size = text.size();
  std::memset(buf.data.get() + buf.size, 0, kPadding);
  return buf;
}

util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Error::System("open", path, errno));
  FileCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(util::Error::System("stat", path, errno));
  // One byte more than the reported size, so that the end of the file is seen
  // without growing the buffer; files that grow meanwhile are read whole too.
  std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  PaddedBuffer buf = Allocate(expected);
  for (;;) {
    if (buf.size == buf.capacity - kPadding) {
      PaddedBuffer bigger = Allocate(buf.size * 2);
      std::memcpy(bigger.data.get(), buf.data.get(), buf.size);
      bigger.size = buf.size;
      buf = std::move(bigger);
    }
    const ssize_t n = ::read(fd, buf.data.get() + buf.size, buf.capacity - kPadding - buf.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::System("read", path, errno));
    }
    if (n == 0) break;
    buf.size += static_cast<std::size_t>(n);
  }
  std::memset(buf.data.get() + buf.size, 0, buf.capacity - buf.size);
  return buf;
}

}  // namespace metadata::detail
