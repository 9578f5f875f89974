// Whether a download directory's image holds the signed bytes: read and hashed whole, never
// believed on its size alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download/download_store.h"
#include "primitives/error.h"

namespace client {

// The SHA-256 (lower-case hexadecimal) of the regular file `name` in the directory, which
// must be `size` bytes long and not reached through a link; "" when it is missing, not a
// regular file, linked more than once, or of another size. A read that fails is an error;
// so is a cancel (downloadCanceled), looked at every 16 MiB when `cancel` is given.
[[nodiscard]] bootstrap::Result<std::string> imageDigestIn(const downloadPlace& place,
                                                           std::string_view name, std::int64_t size,
                                                           const volatile int* cancel = nullptr);

}  // namespace client
