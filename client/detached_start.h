// Starting a program that outlives the caller and is not its child.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"

namespace client {

inline constexpr std::string_view kAlreadyStarted = "bootstrap already started for this job";
// Followed by the job directory: another process held the job's turn for the whole wait.
inline constexpr std::string_view kJobDirectoryHeld =
    "job directory held by another process for 2 s: ";
// Every process that could tell what became of the program was killed before it told, and
// the program does not run (now).
inline constexpr std::string_view kStartUntold =
    "bootstrap start not confirmed: its watcher ended before it reported, and no bootstrap "
    "runs for this job";

// Starts `program` (absolute path, executed directly) with `arguments` (argument zero
// included), detached: a child of the library's own, in a session of its own, takes the
// job's turn (an exclusive flock of the job directory, waited for up to 2 s), makes the run's
// log (locked) and the FIFO of the program's standard error, and starts the watcher, which
// is not the caller's child. The caller holds no lock at any moment, so no fork of another
// thread of the caller can keep one held. The watcher starts the program as its child with
// standard input from /dev/null, standard output inherited, standard error the FIFO (non-
// blocking, and readable through the program's own descriptor, so that no write to it ever
// blocks or raises SIGPIPE, whether the watcher lives or not), the run's log on 3 (so that
// its lock is held while the program runs too) and no other descriptor, default signal
// dispositions and an empty signal mask. The watcher passes what comes through the FIFO on
// to the caller's standard error as far as that takes it without waiting (the rest is
// dropped), keeps the first kRunLogCap bytes in JOB/bootstrap.log, reaps the program and
// writes how it ended into JOB/bootstrap.end ("exit N" or "signal N"). The child in between
// has been reaped when this returns, under any SIGCHLD disposition of the caller; the return
// waits for no pipe's end that a fork of another thread may hold. Returns the program's
// process ID; -1 when the watcher was killed before it told the ID but the program runs (its
// log is locked); kStartUntold when it was killed before it told and no program runs;
// "fork/exec PROGRAM: REASON", a failure to make the log or the FIFO, kJobDirectoryHeld, or
// kAlreadyStarted while another watcher holds the job's log.
[[nodiscard]] bootstrap::Result<pid_t> startDetached(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& jobDirectory);

}  // namespace client
