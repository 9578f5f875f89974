// One started child process, owned by one move-only handle that always reaps it.
#pragma once

#include <sys/types.h>

#include "primitives/error.h"
#include "primitives/platform.h"

namespace bootstrap {

// A handle destroyed while its child has not been reaped kills the child (SIGKILL) and
// reaps it. Until the handle reaps it the child's process ID stays taken (at worst by a
// zombie), and once reaped the handle signals nothing, so no signal sent through a handle
// can reach a process that reused the ID.
struct childProcess {
  pid_t pid = -1;
  bool reaped = false;
  int waitStatus = 0;  // how the child ended, once reaped with a status
  int lostErrno = 0;   // set when waitpid failed and the status is lost (reaped all the same)

  childProcess() = default;
  explicit childProcess(pid_t started) : pid(started) {}
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  ~childProcess();
};

// Starts the child that `request` describes (spawnProcess) and hands it to a handle.
[[nodiscard]] Result<childProcess> startChild(const spawnRequest& request);

// Reaps the child if it has ended or, with `block`, once it ends. True once reaped.
bool reapChild(childProcess& child, bool block);

// Waits until the child has ended without reaping it: its process ID stays taken.
void awaitEnd(const childProcess& child);

// How the reaped child ended: success for exit status 0, otherwise exitStatusOf's text,
// or "wait: REASON" when the status was lost.
[[nodiscard]] Status childOutcome(const childProcess& child);

// Sends `signal` to the child alone. Refused with "process already finished" once reaped;
// a failed kill gives "signal: REASON".
[[nodiscard]] Status signalChild(const childProcess& child, int signal);

}  // namespace bootstrap
