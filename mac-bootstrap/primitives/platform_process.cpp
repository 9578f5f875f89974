#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "primitives/platform.h"

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#elif defined(__linux__)
#include <sys/syscall.h>
#endif

namespace bootstrap {
namespace {

// The signal-0 probe: gone when no process has the ID. A refusal (EPERM) means a process of
// another user has it, which runs.
bool signalProbeGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno != EPERM; }

#if defined(__APPLE__)
// True when the process table has no running process `pid`: none at all, or a zombie. A
// kqueue registered on a zombie would wait for an exit that has already happened.
bool gonePerProcessTable(pid_t pid) {
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0) return false;
  return size == 0 || info.kp_proc.p_stat == SZOMB;
}

// The kqueue that reports the exit of `pid`; -1 with errno when it cannot be made.
int exitQueue(pid_t pid) {
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    const int err = errno;
    ::close(queue);
    errno = err;
    return -1;
  }
  return queue;
}

// 1 once the queue has reported the exit, 0 while not, -1 when it cannot be asked.
int exitReported(int queue) {
  struct kevent event;
  const timespec now{0, 0};
  int n;
  while ((n = ::kevent(queue, nullptr, 0, &event, 1, &now)) < 0 && errno == EINTR) {
  }
  if (n < 0) return -1;
  return n > 0 && (event.fflags & NOTE_EXIT) != 0 ? 1 : 0;
}
#endif

}  // namespace

std::int64_t descriptorLimitRaised(int most) {
  struct rlimit limit;
  if (most <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  rlim_t wanted = static_cast<rlim_t>(most);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return -1;
  const auto replaced = static_cast<std::int64_t>(limit.rlim_cur);
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return replaced;
}

processEndWatch watchProcessEnd(pid_t pid) {
  processEndWatch watch;
  watch.pid = pid;
#if defined(__APPLE__)
  const int queue = exitQueue(pid);
  if (queue >= 0) {
    watch.fd = scopedFd(queue);
    // Asked after the registration: an exit after it is reported, one before it is here.
    watch.ended = gonePerProcessTable(pid);
    return watch;
  }
  if (errno == ESRCH) watch.ended = true;
#elif defined(__linux__) && defined(SYS_pidfd_open)
  // A process descriptor is always close-on-exec, and becomes readable once the process has
  // exited, before its parent reaps it.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    watch.fd = scopedFd(static_cast<int>(fd));
    return watch;
  }
  if (errno == ESRCH) watch.ended = true;
#endif
  return watch;
}

bool processHasEnded(processEndWatch& watch) {
  if (watch.ended) return true;
  int seen = -1;
  if (watch.fd.valid()) {
#if defined(__APPLE__)
    seen = exitReported(watch.fd.fd);
#else
    pollfd entry{watch.fd.fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n >= 0) seen = n > 0 ? 1 : 0;
#endif
  }
  watch.ended = seen < 0 ? signalProbeGone(watch.pid) : seen == 1;
  return watch.ended;
}

}  // namespace bootstrap
