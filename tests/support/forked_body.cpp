/*
 * Sets a process's SIGCHLD disposition to one of three host behaviours, and runs a test body in a
 * forked child that sends its string result back through a pipe. When setChildSignals is called
 * inside that body, only the child's disposition changes.
 */
#include "forked_body.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

void setChildSignals(childSignals how) {
  // Zero-initialising clears sa_flags, so the ignored case installs SIG_IGN with no flags.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  switch (how) {
    case childSignals::untouched:
      return;
    case childSignals::ignored:
      action.sa_handler = SIG_IGN;
      break;
    case childSignals::reapingHandler:
      // A captureless lambda converts to the plain function pointer that sa_handler needs. It
      // saves errno because it can interrupt code that is reading errno. It loops because several
      // exits can arrive as one SIGCHLD, and WNOHANG ends the loop when no exited child is left.
      action.sa_handler = [](int) {
        const int saved = errno;
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        errno = saved;
      };
      // Slow calls interrupted by the handler resume instead of failing with EINTR.
      action.sa_flags = SA_RESTART;
      break;
  }
  ::sigaction(SIGCHLD, &action, nullptr);
}

const char* nameOf(childSignals how) {
  switch (how) {
    case childSignals::untouched:
      return "SIGCHLD untouched";
    case childSignals::ignored:
      return "SIGCHLD ignored";
    case childSignals::reapingHandler:
      return "SIGCHLD reaped by a handler";
  }
  return "";
}

std::string inForkedChild(const std::function<std::string()>& body) {
  int ends[2];
  // O_CLOEXEC keeps the write end out of programs that the body execs, so they cannot delay the
  // parent's end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(ends[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      // An exception becomes the returned text, so the test sees it as a result instead of the
      // child dying.
      result = std::string("exception: ") + e.what();
    }
    const char* bytes = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      const ssize_t n = ::write(ends[1], bytes, left);
      // A write error ends the loop, leaving the text cut short.
      if (n <= 0) break;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  // End of file comes when the child's write end closes at _exit. EINTR is retried; other errors
  // stop with what was read so far.
  while ((n = ::read(ends[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  // If this process already reaped the child, waitpid fails with ECHILD and the loop ends.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace testing_support
