#include "util/read_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/atomic_file.h"

namespace util {

namespace {

// Tells the system that the fresh memory at [data, data + size) is about to be
// filled, so that it may back it with huge pages: filling costs a page fault
// per page, and there are 512 times fewer huge pages. Only for large buffers;
// a refusal leaves ordinary pages.
void AdviseHugePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (size >= 2 * kHuge && last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t spare) {
  struct stat st {};
  auto file = File::OpenRegular(path, &st);
  if (!file) return std::unexpected(file.error());
  return ReadFile(*file, path, spare);
}

Result<std::string> ReadFile(const File& file, const std::string& path, std::size_t spare) {
  const int fd = file.Fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode))
    return Fail(Error::Summary(Error::System("read", path, EISDIR).Message(), errNotRegularFile));
  if (!S_ISREG(st.st_mode))
    return Fail(Error::Around("read " + path + ": ", errNotRegularFile, ""));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(Error::System("seek", path, errno));
  // One byte more than the reported size, so that the end of the file is seen
  // without growing the text; a file that grows meanwhile is read whole too.
  // The bytes are read straight into the text, which is not zeroed first.
  std::string content;
  content.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1 + spare);
  AdviseHugePages(content.data(), content.capacity());
  std::size_t size = 0;
  int error = 0;
  for (bool end = false; !end && error == 0;) {
    content.resize_and_overwrite(
        std::max(content.capacity(), 2 * (size + spare)), [&](char* bytes, std::size_t room) {
          while (!end && error == 0 && size + spare < room) {
            const ssize_t n = ::read(fd, bytes + size, room - spare - size);
            if (n < 0 && errno != EINTR) error = errno;
            end = n == 0;
            if (n > 0) size += static_cast<std::size_t>(n);
          }
          return size;
        });
  }
  if (error != 0) return std::unexpected(Error::System("read", path, error));
  return content;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace util
