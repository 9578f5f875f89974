// The build's check of the update-verification key, run as the build runs it.
#include <gtest/gtest.h>

#include <string>

#include "signing_support.h"

namespace testing_support {
namespace {

using testing_support::fromHex;
using testing_support::spkiPem;
// Writes pem to a file in a fresh temporary directory and runs the program named by
// BOOTSTRAP_TEST_KEY_CHECK with that file as its one argument; the result gives its exit code and
// output.
processResult checkKey(const std::string& pem) {
  TempDir dir;
  writeFile(dir.path + "/key.pem", pem);
  return runProgram({BOOTSTRAP_TEST_KEY_CHECK, dir.path + "/key.pem"});
}

// The output is compared whole, trailing newline included.
const std::string kSmallOrder = "an Ed25519 public key of small order\n";
const std::string kNotAPoint = "not a valid Ed25519 public key\n";

// Every row expects exit code 1; the rows in the first group expect the small-order message, and
// the rows after the comment expect the not-a-point message, so the check must tell the two cases
// apart.
TEST(UpdateKeyCheck, RefusesEveryEncodingOfAPointOfSmallOrder) {
  struct row {
    const char* name;
    const char* raw;
    // A reference to one of the namespace-scope messages, which outlive the array.
    const std::string& message;
  };
  const row rows[] = {
      {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000",
       kSmallOrder},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kSmallOrder},
      {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000",
       kSmallOrder},
      {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080",
       kSmallOrder},
      {"order 8, first y, x even",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", kSmallOrder},
      {"order 8, first y, x odd",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", kSmallOrder},
      {"order 8, second y, x even",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", kSmallOrder},
      {"order 8, second y, x odd",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", kSmallOrder},
      // Non-canonical: a sign bit on x = 0, or y at or above p.
      {"identity with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", kNotAPoint},
      {"order 2 with the sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kNotAPoint},
      {"y = p (order 4)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       kNotAPoint},
      {"y = p, sign bit", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       kNotAPoint},
      {"y = p + 1 (identity)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       kNotAPoint},
      {"y = p + 1, sign bit", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       kNotAPoint},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row goes through spkiPem, so the rows differ only in the 32 key bytes.
    const processResult result = checkKey(spkiPem(r.raw));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, r.message);
  }
}

// Accepted keys exit with 0 and print nothing; an EC key and text without a PEM block share one
// message, which differs from the not-a-point message.
TEST(UpdateKeyCheck, RefusesWhatIsNoEd25519KeyAndAcceptsRealKeys) {
  struct row {
    const char* name;
    std::string pem;
    int exitCode;
    std::string message;
  };
  // The EC key is generated anew on every run.
  const row rows[] = {
      {"y without a curve point",
       spkiPem("0200000000000000000000000000000000000000000000000000000000000000"), 1, kNotAPoint},
      {"an EC key", otherPublicKeyPem("EC", "P-256"), 1, "not an Ed25519 public key in PEM form\n"},
      {"no PEM block", "MCowBQYDK2VwAyEA\n", 1, "not an Ed25519 public key in PEM form\n"},
      {"the test key", testPublicKeyPem(), 0, ""},
      {"RFC 8032 test 1 key",
       spkiPem("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const processResult result = checkKey(r.pem);
    EXPECT_EQ(result.exitCode, r.exitCode);
    EXPECT_EQ(result.out, r.message);
  }
}

}  // namespace
}  // namespace testing_support
