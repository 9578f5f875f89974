// SHA-256 over an open file, streamed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "primitives/error.h"

namespace bootstrap {

struct streamDigest {
  std::array<unsigned char, 32> SHA{};
  std::int64_t Bytes = 0;  // how many bytes went into the digest
};

// Reads `fd` from its current offset until end of file or until `limit` bytes, whichever
// comes first, feeding them into SHA-256 through one fixed buffer. `path` names the file
// in a read error ("read PATH: REASON").
[[nodiscard]] Result<streamDigest> sha256Stream(int fd, std::int64_t limit,
                                                const std::string& path);

// The 64 lower-case hexadecimal digits of a digest.
[[nodiscard]] std::string hexDigest(const std::array<unsigned char, 32>& digest);

}  // namespace bootstrap
