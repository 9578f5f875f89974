// The update transaction.
#pragma once

#include "intake/preflight.h"
#include "primitives/error.h"

namespace bootstrap {

// Stages, hands off, swaps, confirms readiness and rolls back as needed. Runs its
// clean-up actions before returning the one outcome.
[[nodiscard]] Status run(const validatedJob& job);

}  // namespace bootstrap
