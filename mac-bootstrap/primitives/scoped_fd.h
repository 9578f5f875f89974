// A move-only owner of one file descriptor, closed once on destruction (never retried).
#pragma once

#include <unistd.h>

#include <utility>

namespace bootstrap {

struct ScopedFd {
  int fd = -1;

  ScopedFd() = default;
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~ScopedFd() { reset(); }

  bool valid() const { return fd >= 0; }
  // Closes now and returns close's result (0 when nothing was open).
  int reset() {
    int result = 0;
    if (fd >= 0) result = ::close(std::exchange(fd, -1));
    return result;
  }
};

}  // namespace bootstrap
