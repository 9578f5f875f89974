// SHA-256 of bytes in memory, in one call and piece by piece.
#include "verify/image_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ImageDigest, OneCallGivesTheStandardDigestAndTheStreamedOne) {
  struct row {
    std::string bytes;
    const char* sha256;
  };
  const row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bytes.size());
    auto whole = bootstrap::sha256Of(r.bytes);
    ASSERT_TRUE(whole) << whole.error().message;
    auto running = bootstrap::digestStarted();
    ASSERT_TRUE(running);
    for (std::size_t at = 0; at < r.bytes.size(); at += 4096) {
      const std::string_view piece = std::string_view(r.bytes).substr(at, 4096);
      ASSERT_TRUE(bootstrap::digestAdded(*running, piece.data(), piece.size()));
    }
    auto streamed = bootstrap::digestFinished(*running);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*whole, streamed->SHA);
    EXPECT_EQ(bootstrap::hexDigest(*whole), r.sha256);
  }
}

}  // namespace
