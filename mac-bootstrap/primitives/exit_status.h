// Describing how a child process ended.
#pragma once

#include "primitives/error.h"

namespace bootstrap {

// The outcome of a wait status from waitpid: success for exit status 0, otherwise
// "exit status N" or "signal: DESCRIPTION" ("signal: killed"), with " (core dumped)"
// appended when the system reports a core dump.
[[nodiscard]] Status exitStatusOf(int waitStatus);

// The same for a wait that may have failed: "wait: REASON" when `waitErrno` is not 0.
[[nodiscard]] Status waitOutcome(int waitErrno, int waitStatus);

}  // namespace bootstrap
