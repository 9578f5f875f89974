// File mappings: POSIX on both platforms, kept here beside the other system-facing calls.
#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "primitives/platform.h"

namespace bootstrap {
namespace {

Result<mappedFile> mapped(int fd, std::int64_t size, const std::string& path, int protection) {
  // A size of zero or less is refused with EINVAL, in mmap's error form, before any mapping is
  // made.
  if (size <= 0) return std::unexpected(systemError("mmap", path, EINVAL));
  void* address = ::mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return std::unexpected(systemError("mmap", path, errno));
  // A hint only: the patch reads the base and writes the result front to back.
  (void)::madvise(address, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  mappedFile mapping;
  mapping.address = address;
  mapping.size = static_cast<std::size_t>(size);
  return mapping;
}

}  // namespace

mappedFile::mappedFile(mappedFile&& other) noexcept
    : address(std::exchange(other.address, nullptr)), size(std::exchange(other.size, 0)) {}

mappedFile& mappedFile::operator=(mappedFile&& other) noexcept {
  if (this != &other) {
    // The mapping held now is unmapped before the other one is taken. The other is left empty, so
    // its destructor unmaps nothing.
    if (address != nullptr) ::munmap(address, size);
    address = std::exchange(other.address, nullptr);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

mappedFile::~mappedFile() {
  if (address != nullptr) ::munmap(address, size);
}

Result<mappedFile> mappedReadOnly(int fd, std::int64_t size, const std::string& path) {
  return mapped(fd, size, path, PROT_READ);
}

Result<mappedFile> mappedWritable(int fd, std::int64_t size, const std::string& path) {
  return mapped(fd, size, path, PROT_READ | PROT_WRITE);
}

int mappingWritten(const mappedFile& mapping) {
  // An empty mapping, default-made or moved from, has nothing to hand over, and this counts as
  // success.
  if (mapping.address == nullptr) return 0;
  // MS_ASYNC starts the writeback and returns without waiting for it.
  return ::msync(mapping.address, mapping.size, MS_ASYNC) == 0 ? 0 : errno;
}

}  // namespace bootstrap
