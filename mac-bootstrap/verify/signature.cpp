/*
 * Decodes an Ed25519 public key from PEM text and verifies a signature with it through OpenSSL.
 * decodePublicKey takes the first PEM block, decodes its DER bytes as a public key and rejects
 * trailing bytes. ed25519VerifiedWith checks the key type and signature length before one
 * EVP_DigestVerify call. The error queue is cleared before decoding and after each OpenSSL call
 * whose failure is reported here, so parserError reads only what the key parser queued.
 */
#include "verify/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <string>

#include "verify/openssl_ptr.h"

namespace bootstrap {
namespace {

constexpr const char* kSignatureInvalid = "update signature invalid";

// The parser's first reason from the error queue (the later ones only say where it was
// nested), as "LIBRARY: REASON" in lower case; the numeric codes and source locations of
// OpenSSL's own rendering are left out so that the text stays the same across builds.
Error parserError() {
  // Peek returns the earliest queued error without removing it; the whole queue is then cleared. A
  // zero code keeps the generic text.
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  std::string text = "public key parse error";
  if (code != 0) {
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = library != nullptr ? std::string(library) + ": " + reason : std::string(reason);
    }
  }
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return makeError(std::move(text));
}

// The content of the first PEM block of any type, or nothing when the text holds none.
bool firstPemBlock(std::string_view text, std::string& content) {
  // BIO_new_mem_buf takes an int length, so larger text is refused rather than cut short.
  if (text.size() > INT_MAX) return false;
  bioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  int read = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
  // Owned right after the call, so whatever OpenSSL allocated is freed on every return, failure
  // included.
  opensslString name(rawName);
  opensslString header(rawHeader);
  opensslBytes data(rawData);
  // Only the first block is read, and its type name is not checked.
  if (read != 1 || length < 0) return false;
  content.assign(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length));
  return true;
}

}  // namespace

Result<publicKey> decodePublicKey(std::string_view keyPem) {
  ERR_clear_error();
  std::string der;
  if (!firstPemBlock(keyPem, der)) {
    ERR_clear_error();
    return failWith("public key unavailable");
  }

  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  // d2i_PUBKEY moves the cursor past the bytes it consumed, which the end comparison below relies
  // on.
  pkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return std::unexpected(parserError());
  if (cursor != end) return failWith("public key parse error: trailing data");
  return publicKey{std::move(key)};
}

Status ed25519VerifiedWith(const publicKey& key, std::string_view message,
                           std::string_view signature) {
  // A missing key or a key of another type fails with the same message as a wrong signature.
  if (!key.key || EVP_PKEY_is_a(key.key.get(), "ED25519") != 1) return failWith(kSignatureInvalid);
  if (signature.size() != kSignatureBytes) return failWith(kSignatureInvalid);

  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return failWith(kSignatureInvalid);
  // No digest is named, since Ed25519 signs the whole message in one pass.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key.get()) != 1) {
    ERR_clear_error();
    return failWith(kSignatureInvalid);
  }
  // An empty message still passes a non-null pointer, with length zero.
  static const unsigned char kNothing = 0;
  const auto* messageBytes =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  int verdict =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), messageBytes, message.size());
  // Any verdict other than 1, whether a mismatch or an error, counts as invalid.
  ERR_clear_error();
  if (verdict != 1) return failWith(kSignatureInvalid);
  return {};
}

Status ed25519Verified(std::string_view keyPem, std::string_view message,
                       std::string_view signature) {
  auto key = decodePublicKey(keyPem);
  if (!key) return std::unexpected(key.error());
  return ed25519VerifiedWith(*key, message, signature);
}

}  // namespace bootstrap
