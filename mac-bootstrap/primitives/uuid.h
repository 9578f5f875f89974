// The rule for job identifiers: a lower-case UUID.
#pragma once

#include <string_view>

namespace bootstrap {

// True when `id` is exactly 36 characters: groups of 8, 4, 4, 4 and 12 lower-case
// hexadecimal digits joined by "-". No version or variant digit is tested.
[[nodiscard]] bool uuidValid(std::string_view id);

}  // namespace bootstrap
