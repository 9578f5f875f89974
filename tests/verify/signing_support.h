// Signed fixtures for the verification tests, made with OpenSSL directly.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "../support/test_support.h"
#include "verify/openssl_ptr.h"

namespace testing_support {

inline std::string testPrivateKeyPem() {
  // The private half of the key that testPublicKeyPem reads; the verified tests sign with this one
  // and verify with that one.
  return readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-private.pem");
}

inline std::string testPublicKeyPem() {
  return readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem");
}

// The 64-byte Ed25519 signature of `message` with the private key in `privatePem`.
inline std::string ed25519Sign(const std::string& privatePem, std::string_view message) {
  // The memory BIO reads the PEM text in place, so privatePem must outlive bio, which it does
  // within this call.
  bootstrap::bioPtr bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
  bootstrap::pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is passed because Ed25519 signs the message in one pass, which is why EVP_DigestSign
  // is used rather than Update and Final.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("cannot load the signing key");
  std::string signature(64, '\0');
  // length goes in as the buffer size and comes back as the bytes written; resize keeps only
  // those.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("cannot sign");
  signature.resize(length);
  return signature;
}

// Lower-case hex, 64 characters for SHA-256, in the same form as a manifest's sha256 field.
inline std::string sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot hash");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble, then the low one: byte 0xa5 becomes "a5".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

// A fresh public key of another algorithm ("RSA", "EC" with a curve) as SPKI PEM.
inline std::string otherPublicKeyPem(const char* type, const char* curveOrNull) {
  // With a curve name the key is generated on that curve; without one, the variadic call is given
  // the bit count as a std::size_t, 2048 here.
  bootstrap::pkeyPtr key(curveOrNull
                             ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curveOrNull)
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048}));
  bootstrap::bioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
    throw std::runtime_error("cannot make a key");
  char* data = nullptr;
  // data points into the BIO's own buffer; the returned string copies it before bio frees it at
  // scope exit.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A fresh Ed25519 private key as PKCS#8 PEM.
inline std::string freshEd25519PrivatePem() {
  bootstrap::pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  bootstrap::bioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot make a key");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// `der` wrapped as one PEM block of `type`.
inline std::string pemBlock(const std::string& type, std::string_view der) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 44 bytes of DER give 4 * 15 + 1 = 61.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                               reinterpret_cast<const unsigned char*>(der.data()),
                               static_cast<int>(der.size()));
  // Drops the NUL, keeping only the length EVP_EncodeBlock reported.
  base64.resize(static_cast<std::size_t>(length));
  std::string text = "-----BEGIN " + type + "-----\n";
  // Splits the text into lines of 64 characters; the last line holds the remainder.
  for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
  text += "-----END " + type + "-----\n";
  return text;
}

// The decoded content of the first PEM block in `pem`.
inline std::string pemContent(const std::string& pem) {
  bootstrap::bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
    throw std::runtime_error("no PEM block");
  // The owners free the three OpenSSL-allocated buffers on return, after the returned string has
  // copied data.
  bootstrap::opensslString nameOwner(name), headerOwner(header);
  bootstrap::opensslBytes dataOwner(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

// Hexadecimal text to bytes (test data only: no checks).
inline std::string fromHex(std::string_view hex) {
  std::string bytes;
  // Reads two digits at a time; a trailing odd digit is ignored, empty text gives an empty string,
  // and std::stoi throws on text it cannot parse.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// A raw 32-byte Ed25519 public key as the PEM text of its SubjectPublicKeyInfo.
inline std::string spkiPem(std::string_view rawKeyHex) {
  // A fixed 12-byte DER prefix followed by the 32 raw key bytes forms a 44-byte
  // SubjectPublicKeyInfo.
  return pemBlock("PUBLIC KEY", fromHex("302a300506032b6570032100") + fromHex(rawKeyHex));
}

}  // namespace testing_support
