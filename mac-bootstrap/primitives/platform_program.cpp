/*
 * Finds the absolute path of the executable this process runs. On macOS it asks the loader twice,
 * first for the size and then for the path, and resolves the result with realpath. On Linux it
 * reads the /proc/self/exe link into a buffer of fixed size.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "primitives/platform.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace bootstrap {

#if defined(__APPLE__)

Result<std::string> runningProgramPath() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> given(size + 1, '\0');
  if (::_NSGetExecutablePath(given.data(), &size) != 0)
    return failWith("_NSGetExecutablePath failed");
  std::unique_ptr<char, decltype(&::free)> real(::realpath(given.data(), nullptr), &::free);
  if (!real) return std::unexpected(systemError("realpath", given.data(), errno));
  return std::string(real.get());
}

#else

Result<std::string> runningProgramPath() {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(systemError("readlink", "/proc/self/exe", errno));
  // A length that fills the whole buffer may be cut off, so it is refused instead of returned.
  if (static_cast<std::size_t>(length) >= buffer.size())
    return failWith("readlink /proc/self/exe: path too long");
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

#endif

}  // namespace bootstrap
