// Starting the application executable of a bundle and learning of its exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "primitives/child_process.h"
#include "primitives/error.h"

namespace bootstrap {

// State shared between the main flow and the exit waiter of one launched child. The
// waiter reaps `process` under `lock`, so a signal sent under it reaches the child or
// nothing.
struct launchedChild {
  childProcess process;
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Status> exitItem;  // the one-slot exit queue
};

// What `launch` returns: the started process and its exit queue.
struct startedProcess {
  std::shared_ptr<launchedChild> child;
};

// Starts BUNDLE/Contents/MacOS/Holvirac with exactly one argument, the application
// parent as working directory, the null device as standard input, output and error, every
// signal disposition at its default and none blocked, the soft descriptor limit
// `descriptorLimit` (-1: the bootstrap's), and starts the exit waiter. The start error is
// "fork/exec PATH: REASON".
[[nodiscard]] Result<startedProcess> launch(const std::string& bundle, const std::string& argument,
                                            std::int64_t descriptorLimit = -1);

// The one argument that the new and the restored application are launched with: the
// protocol's ticket or rollback prefix followed by the job's ID.
[[nodiscard]] std::string ticketArgument(const std::string& id);
[[nodiscard]] std::string rollbackArgument(const std::string& id);

// Sends `signal` to the started process alone. Refused with an error once its exit has
// been collected, so a reused process ID never receives it.
[[nodiscard]] Status signalProcess(const startedProcess& process, int signal);

// Takes the exit item if it has arrived, without waiting.
[[nodiscard]] bool takeExit(const startedProcess& process);

// Waits up to `limit` for the exit item and takes it.
[[nodiscard]] bool waitExit(const startedProcess& process, std::chrono::milliseconds limit);

}  // namespace bootstrap
