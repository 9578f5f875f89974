// A move-only owner of one file descriptor, closed once on destruction (never retried).
#pragma once

#include <unistd.h>

#include <utility>

namespace bootstrap {

struct scopedFd {
  int fd = -1;

  scopedFd() = default;
  explicit scopedFd(int descriptor) : fd(descriptor) {}
  scopedFd(const scopedFd&) = delete;
  scopedFd& operator=(const scopedFd&) = delete;
  scopedFd(scopedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  scopedFd& operator=(scopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~scopedFd() { reset(); }

  bool valid() const { return fd >= 0; }
  // Closes now and returns close's result (0 when nothing was open).
  int reset() {
    int result = 0;
    if (fd >= 0) result = ::close(std::exchange(fd, -1));
    return result;
  }
};

}  // namespace bootstrap
