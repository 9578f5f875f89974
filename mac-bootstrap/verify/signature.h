// Ed25519 verification of a message with a public key given as PEM text.
#pragma once

#include <cstddef>
#include <string_view>

#include "primitives/error.h"
#include "primitives/protocol.h"
#include "verify/openssl_ptr.h"

namespace bootstrap {

// The length of an Ed25519 signature in bytes.
inline constexpr std::size_t kSignatureBytes = protocol::kSignatureBytes;

// Verifies a pure Ed25519 signature (no pre-hash, empty context) of `message` with the
// key in the first PEM block of `keyPem`, whose content must be a SubjectPublicKeyInfo.
// Errors: "public key unavailable" when there is no PEM block; the key parser's error
// when the block does not parse; "update signature invalid" when the key is not
// Ed25519, the signature is not 64 bytes or it does not verify.
[[nodiscard]] Status ed25519Verified(std::string_view keyPem, std::string_view message,
                                     std::string_view signature);

// A public key decoded once, for callers that verify many messages with it.
struct publicKey {
  pkeyPtr key;
};

// Decodes the first PEM block of `keyPem` as a SubjectPublicKeyInfo of any key type.
// Errors: "public key unavailable" and the key parser's error, as ed25519Verified.
[[nodiscard]] Result<publicKey> decodePublicKey(std::string_view keyPem);

// ed25519Verified with a decoded key: "update signature invalid" when the key is not
// Ed25519, the signature is not 64 bytes or it does not verify.
[[nodiscard]] Status ed25519VerifiedWith(const publicKey& key, std::string_view message,
                                         std::string_view signature);

}  // namespace bootstrap
