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
// standard output inherited, standard error a FIFO the watcher reads (non-blocking, and
// readable through the program's own descriptor, so that no write to it ever blocks or
// raises SIGPIPE, whether the watcher lives or not), the run's log on 3 (so that its lock
// is held while the program runs too) and no other descriptor, default signal dispositions
// and an empty signal mask. The watcher passes what comes through the FIFO on to the
// caller's standard error as far as that takes it without waiting (the rest is dropped),
// keeps the first kRunLogCap bytes in JOB/bootstrap.log (locked while the watcher lives),
// reaps the program and writes how it ended into JOB/bootstrap.end ("exit N" or
// "signal N"). The child in between has been reaped when this returns, under any SIGCHLD
// disposition of the caller; the return waits for no pipe's end that a fork of another
// thread may hold. Returns the program's process ID, "fork/exec PROGRAM: REASON", a failure
// to make the log or the FIFO, or "bootstrap already started for this job" while another
// watcher holds the job's log.
[[nodiscard]] bootstrap::Result<pid_t> startDetached(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& jobDirectory);

}  // namespace client
