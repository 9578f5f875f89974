// Test hooks of builds made for testing (kStopPointsHonoured); other builds never look at
// the environment for them.
#pragma once

#include <chrono>
#include <string_view>

namespace bootstrap {

// Stops this process with SIGSTOP the first time the run reaches `point` when
// BOOTSTRAP_STOP_AT names it, so that a test can kill the bootstrap (or let it go on)
// exactly at that step. Does nothing otherwise.
void stopPoint(std::string_view point);

// `normal`, or the number of milliseconds BOOTSTRAP_TEST_READINESS_MS gives (digits only).
[[nodiscard]] std::chrono::milliseconds readinessWindow(std::chrono::milliseconds normal);

}  // namespace bootstrap
