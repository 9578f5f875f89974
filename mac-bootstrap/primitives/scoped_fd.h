// A move-only owner of one file descriptor, closed once on destruction (never retried).
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace bootstrap {

struct scopedFd {
  int fd = -1;
  // Set once a flock is taken through `fd`: closing gives it back explicitly first. A process
  // forked (without exec) from another thread while the lock was held shares the open
  // description, and would otherwise keep the lock for as long as it lives.
  bool locked = false;

  scopedFd() = default;
  explicit scopedFd(int descriptor) : fd(descriptor) {}
  scopedFd(const scopedFd&) = delete;
  scopedFd& operator=(const scopedFd&) = delete;
  scopedFd(scopedFd&& other) noexcept
      : fd(std::exchange(other.fd, -1)), locked(std::exchange(other.locked, false)) {}
  scopedFd& operator=(scopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
      locked = std::exchange(other.locked, false);
    }
    return *this;
  }
  ~scopedFd() { reset(); }

  bool valid() const { return fd >= 0; }
  // Closes now and returns close's result (0 when nothing was open).
  int reset() {
    int result = 0;
    if (fd >= 0 && std::exchange(locked, false)) static_cast<void>(::flock(fd, LOCK_UN));
    if (fd >= 0) result = ::close(std::exchange(fd, -1));
    return result;
  }
};

}  // namespace bootstrap
