/*
 * Tests ed25519Verified against the RFC 8032 vectors: the three good key, message and signature
 * triples must pass, and every altered signature, message or length must fail with the same
 * message, "update signature invalid". Keys are given as raw hex and wrapped into
 * SubjectPublicKeyInfo PEM by spkiPem, while messages and signatures go through fromHex. The last
 * test shows that the key comes from the first PEM block in the key text, with any prose before it
 * skipped and any block after it ignored.
 */
#include "verify/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "signing_support.h"

namespace bootstrap {
namespace {

using testing_support::fromHex;
using testing_support::pemBlock;
using testing_support::spkiPem;

// Hex text for each field, decoded at the point of use; an empty message string decodes to an
// empty message.
struct vector {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const vector kRfcVectors[] = {
    {"test 1, empty message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2, one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3, two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519VerifiedTest, AcceptsTheRfc8032Vectors) {
  for (const vector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    auto result = ed25519Verified(spkiPem(v.publicKey), fromHex(v.message), fromHex(v.signature));
    // gtest evaluates the streamed error only when the expectation fails, so error() is read only
    // from a refused result.
    EXPECT_TRUE(result) << result.error().message;
  }
}

TEST(Ed25519VerifiedTest, RefusesAlteredVectors) {
  // Test 3 has a two-byte message, so "a byte less" still leaves a non-empty message that differs
  // from the signed one.
  const vector& v = kRfcVectors[2];
  const std::string key = spkiPem(v.publicKey);
  const std::string message = fromHex(v.message);
  const std::string signature = fromHex(v.signature);

  // S + L gives the same point [S]B, so only the rule that S < L refuses it.
  const std::string order = fromHex(  // L, little-endian
      "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to S, the last 32 bytes, as little-endian numbers, byte by byte with carry; for
  // example, the first byte 0x18 + 0xed = 0x105 stores 0x05 and carries 1.
  std::string malleable = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(malleable[32 + i]) +
                   static_cast<unsigned char>(order[i]) + carry;
    malleable[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // A zero final carry means S + L still fits in 32 bytes; otherwise the row would test truncation
  // rather than S + L.
  ASSERT_EQ(carry, 0u);

  std::string flippedBit = signature;
  // Byte 10 falls inside R, the first 32 bytes.
  flippedBit[10] = static_cast<char>(flippedBit[10] ^ 0x01);

  // The known edge cases of Ed25519 verification: S must be below L, R canonical.
  const std::string rOfSignature = signature.substr(0, 32);
  const std::string zero32(32, '\0');
  // Thirty-two 0xff bytes, a value far above L.
  const std::string allOnes32(32, '\xff');
  const std::string identity = fromHex(  // the neutral point (0, 1)
      "0100000000000000000000000000000000000000000000000000000000000000");
  const std::string identityYPlusP = fromHex(  // y = p + 1: the neutral point, non-canonical
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const std::string yEqualsP = fromHex(  // y = p: a point of order 4, non-canonical
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

  struct row {
    const char* name;
    std::string message;
    std::string signature;
  };
  // The key stays the same for every row, and each row expects the one message, whatever the
  // cause.
  const row rows[] = {
      {"S + L in place of S", message, malleable},
      {"S = L", message, rOfSignature + order},
      {"S = 2^256 - 1", message, rOfSignature + allOnes32},
      {"non-canonical R (neutral point, y = p + 1), S = 0", message, identityYPlusP + zero32},
      {"non-canonical R (y = p), true S", message, yEqualsP + signature.substr(32)},
      {"R the neutral point, S = 0", message, identity + zero32},
      {"all-zero signature", message, std::string(64, '\0')},
      {"one bit of R flipped", message, flippedBit},
      {"message with a byte more", message + '\0', signature},
      {"message with a byte less", message.substr(1), signature},
      {"signature with a byte more", message, signature + '\0'},
      {"signature with a byte less", message, signature.substr(0, 63)},
      {"empty signature", message, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto result = ed25519Verified(key, r.message, r.signature);
    // ASSERT ends the test on an accepted row, so error() is never read from a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "update signature invalid");
  }
}

TEST(Ed25519VerifiedTest, UsesTheFirstPemBlockWhateverPrecedesIt) {
  const vector& v = kRfcVectors[1];
  const std::string message = fromHex(v.message);
  const std::string signature = fromHex(v.signature);
  const std::string right = spkiPem(v.publicKey);
  // The key of test 1, which cannot verify test 2's signature.
  const std::string wrong = spkiPem(kRfcVectors[0].publicKey);

  // Prose comes first and the wrong key last; acceptance shows that leading text is skipped and
  // that the block after the first is ignored.
  auto afterProse = ed25519Verified("the key follows\n" + right + wrong, message, signature);
  EXPECT_TRUE(afterProse) << afterProse.error().message;

  // With the wrong block first, verification fails, so the second block is not tried.
  auto secondBlock = ed25519Verified(wrong + right, message, signature);
  ASSERT_FALSE(secondBlock);
  EXPECT_EQ(secondBlock.error().message, "update signature invalid");
}

}  // namespace
}  // namespace bootstrap
