// Whether a download directory's image holds the signed bytes: read and hashed whole, never
// believed on its size alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download/download_store.h"
#include "primitives/error.h"
#include "verify/image_digest.h"

namespace client {

// The SHA-256 (lower-case hexadecimal) of the regular file `name` in the directory, which
// must be `size` bytes long and not reached through a link; "" when it is missing, not a
// regular file, linked more than once, or of another size. A read that fails is an error;
// so is a cancel (downloadCanceled), looked at every 16 MiB when `cancel` is given.
[[nodiscard]] bootstrap::Result<std::string> imageDigestIn(const downloadPlace& place,
                                                           std::string_view name, std::int64_t size,
                                                           const volatile int* cancel = nullptr);

// The digest of `fd` from its current offset to its end, read no further than `limit` bytes
// (`path` names it in a read error), in slices of 16 MiB with a look at `cancel` (may be
// null) before each: a cancel is downloadCanceled.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> cancelableDigest(
    int fd, std::int64_t limit, const std::string& path, const volatile int* cancel);

}  // namespace client
