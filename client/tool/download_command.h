// holvirac-update download: one release brought to this machine through the library, with
// progress on standard error, and optionally handed over as a job.
#pragma once

#include "tool_options.h"

// The command's name, usage and options.
[[nodiscard]] bootstrap::toolCommand downloadCommand();

// Runs the command with its options; returns the exit status.
[[nodiscard]] int runDownload(bootstrap::toolOptions& options);
