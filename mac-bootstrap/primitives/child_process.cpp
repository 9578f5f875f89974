/*
 * Owns one spawned child through a move-only handle. startChild wraps the new process ID, and
 * reapChild or the destructor collects its wait status, which childOutcome turns into a Status.
 * Once reaped, the handle refuses signals, so signalChild cannot reach a reused ID. awaitEnd waits
 * for the end while leaving the ID taken.
 */
#include "primitives/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "primitives/exit_status.h"

namespace bootstrap {

childProcess::childProcess(childProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      reaped(std::exchange(other.reaped, false)),
      waitStatus(other.waitStatus),
      lostErrno(other.lostErrno) {}

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  // Self-move is skipped: otherwise the temporary below would take and kill this handle's own
  // child.
  if (this != &other) {
    childProcess old(std::move(*this));  // ends the child this handle held
    pid = std::exchange(other.pid, -1);
    reaped = std::exchange(other.reaped, false);
    waitStatus = other.waitStatus;
    lostErrno = other.lostErrno;
  }
  return *this;
}

childProcess::~childProcess() {
  // A default or moved-from handle has pid -1 and does nothing.
  if (pid <= 0 || reaped) return;
  ::kill(pid, SIGKILL);
  reapChild(*this, true);
}

Result<childProcess> startChild(const spawnRequest& request) {
  Result<pid_t> pid = spawnProcess(request);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return childProcess(*pid);
}

bool reapChild(childProcess& child, bool block) {
  if (child.reaped || child.pid <= 0) return child.reaped;
  int status = 0;
  pid_t r;
  // EINTR is retried. Without `block`, WNOHANG gives r == 0 while the child runs, and reaped stays
  // false.
  while ((r = ::waitpid(child.pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == child.pid) {
    child.reaped = true;
    child.waitStatus = status;
  } else if (r < 0) {
    // The child is gone without a status; nothing else in this program reaps it.
    child.reaped = true;
    child.lostErrno = errno;
  }
  return child.reaped;
}

void awaitEnd(const childProcess& child) {
  if (child.reaped || child.pid <= 0) return;
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so a later reapChild still gets its status.
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

Status childOutcome(const childProcess& child) {
  // Meant for a reaped child: before reaping, waitStatus is still 0 and would read as success.
  return waitOutcome(child.lostErrno, child.waitStatus);
}

Status signalChild(const childProcess& child, int signal) {
  if (child.reaped || child.pid <= 0) return failWith("process already finished");
  if (::kill(child.pid, signal) != 0) return failWith("signal: " + errnoText(errno));
  return {};
}

}  // namespace bootstrap
