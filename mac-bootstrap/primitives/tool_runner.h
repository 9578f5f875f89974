// Running an external tool under a time limit and an optional cancel marker.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

// Runs `program` (absolute path) with `arguments` and returns everything it wrote on
// standard output and standard error, interleaved and untrimmed, until it exits. The tool
// runs in a process group of its own, led by a waiter of ours that reports its exit status,
// whatever this process does with SIGCHLD. The group is killed (SIGKILL) when
// `limit` passes or, with a non-empty `cancelMarker`, when the marker is found present at a
// 250 ms tick, once the tool has exited, and once the waiter is seen gone without telling
// (then at the latest at the limit): no tool outlives the run. What its descendants write
// after the tool's end, or keep the pipe open for, is not waited for. Failure texts name
// the tool by the last element of
// `program`:
//   "T timed out: context deadline exceeded" / "T timed out: context canceled"
//   "T: exit status N: OUTPUT"   "T: signal: killed: OUTPUT"
//   "T: fork/exec PROGRAM: REASON: "
//   "T: wait: exit status lost: OUTPUT" (the waiter was killed before it could tell)
[[nodiscard]] Result<std::string> commandCancelable(const std::string& cancelMarker,
                                                    std::chrono::milliseconds limit,
                                                    const std::string& program,
                                                    const std::vector<std::string>& arguments);

// True when `error`, a failure of commandCancelable, is the tool's own answer: it ran to its
// end and exited with a non-zero status ("T: exit status N: OUTPUT"). False when the tool
// could not be run to an answer: it could not be started, was stopped, ended by a signal, or
// its status or output was lost.
[[nodiscard]] bool toolAnswered(const Error& error);

}  // namespace bootstrap
