// The install's own random identifier, which places it in each release's rollout.
#pragma once

#include <string>

#include "primitives/error.h"

namespace client {

// The identifier in DATA/updates/install-id: 32 lower-case hexadecimal digits from 16
// random bytes, made on the first call (mode 0600) and read back on every later one. Two
// processes making it at once agree on one: each writes a file of its own (O_EXCL) and
// links it into place, and the one that finds the name taken reads the other's. A damaged
// file (other content, a link, not a regular file) is replaced by a fresh identifier.
[[nodiscard]] bootstrap::Result<std::string> installIdentity(const std::string& dataDirectory);

}  // namespace client
