/*
 * Turns a waitpid status into a Status. An exit of 0 is success, any other exit gives its number,
 * and a death by signal gives a fixed lower-case name, so the texts match across platforms.
 * waitOutcome puts a failed wait ahead of any status.
 */
#include "primitives/exit_status.h"

#include <sys/wait.h>

#include <csignal>
#include <string>

namespace bootstrap {
namespace {

// Fixed lower-case descriptions, the same on every platform.
std::string signalDescription(int signal) {
  switch (signal) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGPIPE:
      return "broken pipe";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    case SIGALRM:
      return "alarm clock";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGTRAP:
      return "trace/breakpoint trap";
    default:
      // Signals without a fixed name keep their number, as "signal N".
      return "signal " + std::to_string(signal);
  }
}

}  // namespace

Status exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return {};
    // Example: a child that exits with code 3 gives "exit status 3".
    return failWith("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(waitStatus));
    // The suffix is added only when the system marks a core dump, giving for instance "signal:
    // segmentation fault (core dumped)".
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return failWith(std::move(text));
  }
  // Reached for a status that is neither an exit nor a death by signal, such as a stopped child.
  return failWith("exit status unknown");
}

Status waitOutcome(int waitErrno, int waitStatus) {
  // Checked first because a lost status is never filled in; its 0 would otherwise pass as success.
  if (waitErrno != 0) return failWith("wait: " + errnoText(waitErrno));
  return exitStatusOf(waitStatus);
}

}  // namespace bootstrap
