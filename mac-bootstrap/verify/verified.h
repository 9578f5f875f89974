// Verification of a job directory's manifest, signature and disk image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "primitives/error.h"
#include "primitives/protocol.h"
#include "verify/manifest.h"
#include "verify/signature.h"

namespace bootstrap {

// The signature of manifest bytes with the key in `keyPem`, then their decoding ("update
// version invalid" when they do not decode).
[[nodiscard]] Result<manifest> signedManifest(std::string_view manifestBytes,
                                              std::string_view signature, std::string_view keyPem);

// The one artifact of a decoded manifest that this build installs, after the artifact
// count, selection, size bounds and digest text ("update version invalid", "update
// architecture invalid", "update size invalid", "update digest invalid").
[[nodiscard]] Result<artifact> selectedArtifact(const manifest& decoded);

// Checks, in order: the manifest and signature reads, the key, the Ed25519 signature,
// decoding, the version rule over `installedVersion`, the artifact count, selection,
// size bounds, digest text and the image digest. Returns the decoded manifest or the
// first refusal.
[[nodiscard]] Result<manifest> verified(const std::string& jobDirectory,
                                        const std::string& installedVersion);

// The same with another key text (for the publisher's tool and tests).
[[nodiscard]] Result<manifest> verifiedWithKey(const std::string& jobDirectory,
                                               const std::string& installedVersion,
                                               std::string_view keyPem);

// The same with a key decoded once by the caller (the fuzz target verifies many manifests).
[[nodiscard]] Result<manifest> verifiedWithDecodedKey(const std::string& jobDirectory,
                                                      const std::string& installedVersion,
                                                      const publicKey& key);

}  // namespace bootstrap
