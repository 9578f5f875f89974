// Starting a program that outlives the caller and is not its child.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"

namespace client {

inline constexpr std::string_view kAlreadyStarted = "bootstrap already started for this job";

// Starts `program` (absolute path, executed directly) with `arguments` (argument zero
// included), detached: a watcher process of the library's own, in a session of its own and
// not the caller's child, starts it as its child with standard input from /dev/null,
// standard output inherited, standard error a pipe to the watcher, the run's log on 3 (so
// that its lock is held while the program runs too) and no other descriptor,
// default signal dispositions and an empty signal mask. The watcher passes every byte from
// that pipe on to the caller's standard error, keeps the first kRunLogCap bytes in
// JOB/bootstrap.log (locked while the watcher lives), reaps the program and writes how it
// ended into JOB/bootstrap.end ("exit N" or "signal N"). The child in between has been
// reaped when this returns, under any SIGCHLD disposition of the caller. Returns the
// program's process ID, "fork/exec PROGRAM: REASON", a failure to make the log, or
// "bootstrap already started for this job" while another watcher holds the job's log.
[[nodiscard]] bootstrap::Result<pid_t> startDetached(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& jobDirectory);

}  // namespace client
