// The update manifest and its decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

struct artifact {
  std::string Arch;
  std::string File;
  std::int64_t Bytes = 0;
  std::string SHA;
};

struct manifest {
  std::string Version;
  std::vector<artifact> Artifacts;
};

// Decodes manifest bytes with the JSON reading rules ("version", "artifacts", and per
// artifact "arch", "file", "bytes", "sha256").
[[nodiscard]] Result<manifest> decodeManifest(std::string_view bytes);

}  // namespace bootstrap
