// Feeds arbitrary bytes to the delegation decoder and to the reading of a delegation carried
// in a feed. Checks that a decoded delegation keeps the promised bounds, that its times read
// back, that the publisher's text of it decodes to the same delegation, and that every
// refusal says what was refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/utc_time.h"
#include "trust/delegation.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "delegation_fuzz: invariant failed: %s\n", what);
  std::abort();
}

void checkDecoded(const client::delegation& d) {
  check(d.Serial >= 1 && d.Serial <= 9007199254740991, "serial within 1 to 2^53 - 1");
  check(d.NotBefore < d.NotAfter, "in force for some time");
  check(d.Role == client::kFeedKeyRole, "the feed-key role");
  check(d.FeedKey.size() == 64, "a key of 32 bytes");
  check(client::utcSeconds(client::utcText(d.NotBefore)) == d.NotBefore, "notBefore reads back");
  check(client::utcSeconds(client::utcText(d.NotAfter)) == d.NotAfter, "notAfter reads back");
  auto again = client::decodeDelegation(client::delegationText(d));
  check(again.has_value(), "the written text decodes");
  check(again && again->Product == d.Product && again->FeedKey == d.FeedKey &&
            again->Serial == d.Serial && again->NotBefore == d.NotBefore &&
            again->NotAfter == d.NotAfter,
        "the written text decodes to the same delegation");
  check(static_cast<bool>(client::delegatedKey(d)), "its key is usable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = client::decodeDelegation(bytes);
  if (decoded) {
    checkDecoded(*decoded);
  } else {
    check(decoded.error().message.starts_with("feed key delegation invalid: "),
          "refusal says feed key delegation invalid");
  }
  auto carried = client::delegationInFeed(bytes);
  if (!carried) {
    check(carried.error().message.starts_with("feed invalid: "), "refusal says feed invalid");
  } else if (*carried) {
    check((*carried)->Signature.size() == 64, "a carried signature of 64 bytes");
    auto inner = client::decodeDelegation((*carried)->Bytes);
    if (inner) checkDecoded(*inner);
  }
  return 0;
}
