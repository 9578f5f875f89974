#include "transaction/launch.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "build_config.h"
#include "primitives/exit_status.h"
#include "primitives/paths.h"
#include "primitives/platform.h"

namespace bootstrap {
namespace {

// The exit waiter. It first waits without reaping, so that until it holds the lock the
// child stays a zombie whose process ID nobody else can take; only then does it reap.
void awaitExit(std::shared_ptr<launchedChild> child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }

  std::lock_guard<std::mutex> hold(child->lock);
  int waitStatus = 0;
  pid_t r;
  while ((r = ::waitpid(child->pid, &waitStatus, 0)) < 0 && errno == EINTR) {
  }
  child->reaped = true;
  if (r == child->pid) {
    child->exitItem = exitStatusOf(waitStatus);
  } else {
    child->exitItem = failWith("wait: " + errnoText(errno));
  }
  child->changed.notify_all();
}

}  // namespace

Result<startedProcess> launch(const std::string& bundle, const std::string& argument) {
  spawnRequest request;
  request.program = joinPath({bundle, "Contents/MacOS", kProductName});
  request.arguments = {request.program, argument};
  request.workingDirectory = dirPart(bundle);
  // Standard input from the null device; output and error stay the bootstrap's own.
  Result<pid_t> pid = spawnProcess(request);
  if (!pid) return std::unexpected(std::move(pid.error()));

  auto child = std::make_shared<launchedChild>();
  child->pid = *pid;
  try {
    std::thread(awaitExit, child).detach();
  } catch (const std::system_error& failure) {
    // Without a waiter nobody would ever learn of the exit: take the child back.
    ::kill(child->pid, SIGKILL);
    int ignored;
    while (::waitpid(child->pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return failWith("start exit waiter: " + errnoText(failure.code().value()));
  }
  return startedProcess{std::move(child)};
}

Status signalProcess(const startedProcess& process, int signal) {
  std::lock_guard<std::mutex> hold(process.child->lock);
  if (process.child->reaped) return failWith("process already finished");
  if (::kill(process.child->pid, signal) != 0) return failWith("signal: " + errnoText(errno));
  return {};
}

bool takeExit(const startedProcess& process) {
  std::lock_guard<std::mutex> hold(process.child->lock);
  if (!process.child->exitItem) return false;
  process.child->exitItem.reset();
  return true;
}

bool waitExit(const startedProcess& process, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(process.child->lock);
  if (!process.child->changed.wait_for(hold, limit,
                                       [&] { return process.child->exitItem.has_value(); }))
    return false;
  process.child->exitItem.reset();
  return true;
}

}  // namespace bootstrap
