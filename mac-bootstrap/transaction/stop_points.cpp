#include "transaction/stop_points.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include "build_config.h"

namespace bootstrap {

void stopPoint(std::string_view point) {
  if constexpr (kStopPointsHonoured) {
    // Once per process: a test that lets the run go on does not meet the same point again
    // in the next poll.
    static bool stopped = false;
    const char* wanted = std::getenv("BOOTSTRAP_STOP_AT");
    if (stopped || wanted == nullptr || point != wanted) return;
    stopped = true;
    ::raise(SIGSTOP);
  } else {
    static_cast<void>(point);
  }
}

std::chrono::milliseconds readinessWindow(std::chrono::milliseconds normal) {
  if constexpr (kStopPointsHonoured) {
    const char* given = std::getenv("BOOTSTRAP_TEST_READINESS_MS");
    if (given == nullptr || *given == '\0' || std::string(given).size() > 9) return normal;
    for (const char* c = given; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return normal;
    }
    return std::chrono::milliseconds(std::atol(given));
  } else {
    return normal;
  }
}

}  // namespace bootstrap
