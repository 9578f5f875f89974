#include "transaction/launch.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "build_config.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/protocol.h"

namespace bootstrap {
namespace {

// The exit waiter. It first waits without reaping, so that until it holds the lock the
// child stays a zombie whose process ID nobody else can take; only then does it reap.
void awaitExit(std::shared_ptr<launchedChild> child) {
  awaitEnd(child->process);
  std::lock_guard<std::mutex> hold(child->lock);
  reapChild(child->process, true);
  child->exitItem = childOutcome(child->process);
  child->changed.notify_all();
}

}  // namespace

Result<startedProcess> launch(const std::string& bundle, const std::string& argument,
                              std::int64_t descriptorLimit) {
  spawnRequest request;
  request.program = joinPath({bundle, "Contents/MacOS", kProductName});
  request.arguments = {request.program, argument};
  request.workingDirectory = dirPart(bundle);
  // What a launched application gets: the null device on all three standard descriptors and
  // default signal handling. The bootstrap's own descriptors are its starter's, which may be
  // a pipe whose reader has gone, a full one, or one whose reader waits for its end: the
  // application must neither die of them, nor block on them, nor hold them open.
  request.stdinFd = kNullDevice;
  request.stdoutFd = kNullDevice;
  request.stderrFd = kNullDevice;
  request.defaultSignals = true;
  // And the descriptor limit its starter had: a raised one would let it open descriptors
  // that select() cannot take.
  request.descriptorLimit = descriptorLimit;
  auto started = startChild(request);
  if (!started) return std::unexpected(std::move(started.error()));

  auto child = std::make_shared<launchedChild>();
  child->process = std::move(*started);
  try {
    std::thread(awaitExit, child).detach();
  } catch (const std::system_error& failure) {
    // Without a waiter nobody would ever learn of the exit: the handle, dropped here,
    // kills and reaps the child.
    return failWith("start exit waiter: " + errnoText(failure.code().value()));
  }
  return startedProcess{std::move(child)};
}

std::string ticketArgument(const std::string& id) {
  return std::string(protocol::kTicketPrefix) + id;
}
std::string rollbackArgument(const std::string& id) {
  return std::string(protocol::kRollbackPrefix) + id;
}

Status signalProcess(const startedProcess& process, int signal) {
  std::lock_guard<std::mutex> hold(process.child->lock);
  return signalChild(process.child->process, signal);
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
