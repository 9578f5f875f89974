// Starting a program that outlives the caller and is not its child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "primitives/error.h"

namespace client {

// Starts `program` (absolute path, executed directly) with `arguments` (argument zero
// included) as a grandchild in a session of its own: standard input from /dev/null,
// standard output and error inherited, no other descriptor, default signal dispositions
// and an empty signal mask. The child in between has been reaped when this returns.
// Returns the program's process ID, or "fork/exec PROGRAM: REASON".
[[nodiscard]] bootstrap::Result<pid_t> startDetached(const std::string& program,
                                                     const std::vector<std::string>& arguments);

}  // namespace client
