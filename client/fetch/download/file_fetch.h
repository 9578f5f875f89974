// The one exchange engine of a download: a file of a known size and SHA-256 (the image, or
// a patch) fetched from mirrors into a partial file of the download directory, resumed
// under a validator, hashed as it arrives, and checked whole against its digest. The image
// and the patch differ only in the names, size, digest, label and URLs they give it: every
// answer check, partial-file and validator rule, cap, retry, mirror share, deadline, cancel
// and progress report is this file's, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_store.h"
#include "primitives/error.h"
#include "primitives/scoped_fd.h"
#include "transport/http_exchange.h"
#include "transport/retry_policy.h"

namespace client {

// The validators a partial file is kept under: a strong entity-tag of at most 1024 bytes,
// or an HTTP date in its preferred form.
[[nodiscard]] bool strongEntityTag(std::string_view tag);
[[nodiscard]] bool httpDate(std::string_view date);
[[nodiscard]] bool validValidator(std::string_view value);

// Below this rate, averaged over the stall window, a mirror's transfer is given up and the
// next mirror asked: a file of the largest size still arrives within the default window
// well above it, and a mirror that trickles cannot hold the window.
inline constexpr int kMinRateBytesPerSecond = 1024;

// What is fetched.
struct fetchTarget {
  std::string_view label;          // "image" or "patch": the start of its messages
  std::string_view sizeWord;       // "signed" or "listed": where its size comes from
  std::string_view partialName;    // its partial file in the download directory
  std::string_view validatorName;  // the validator that file is continued under
  std::string_view digestName;     // the running digest kept beside a partial file left
  std::int64_t size = 0;
  std::string sha256;             // lower-case hexadecimal
  std::vector<std::string> urls;  // one per mirror, in order; "" where that mirror has none
};

// How it is fetched: the request's transport options, retry policy and progress, and the
// end of the time it is given (its share of the call's window) with the message once that
// has passed.
struct fetchBounds {
  httpOptions http;
  retryPolicy retry;  // retry.windowEnd: the end of this fetch's time
  std::string passed;
  std::function<void(std::int64_t bytes, std::int64_t total)> progress;  // may be empty
};

// What a fetch did, also when it failed.
struct fetchCounts {
  std::int64_t resumedFrom = 0;  // bytes of an earlier call kept and continued
  std::int64_t received = 0;     // bytes received in this call
  int attempts = 0;              // requests made in this call
  bool canceled = false;
};

// The whole file, equal to its digest, open (read and write, at its start).
struct fetchedFile {
  bootstrap::scopedFd fd;
  std::string path;
};

// Fetches `target` into its partial file. Each answer is checked (status, Content-Length,
// Content-Encoding, Content-Range) before it changes the partial file or its validator. A
// partial file is continued with a range tied to its validator; a mirror whose range answer
// is refused is asked from zero afterwards, and the partial file is replaced only by a 200
// of the whole size. A partial file as long as the target is hashed, not asked for again.
// The digest of the kept bytes is continued from the state an earlier call left as
// `digestName` when it is bound to the partial file (keptDigestTaken); a fetch that fails
// and leaves a partial file keeps the state of what it hashed there (digestPipelineLeft).
// Mirrors are asked in turn, each within its share of what is left of the time (what is
// left divided among the mirrors not yet asked in the round) and at kMinRateBytesPerSecond
// at least. A digest mismatch drops the mirror it proves bad: when the file held bytes of
// one mirror only, that mirror is not asked again in this call; when it held bytes of
// several (or of an earlier call), no one is blamed, the file starts from zero, and from
// then on no mirror continues another's bytes. Fails with downloadCanceled once the cancel
// flag is set (the partial file kept), with "LABEL digest mismatch: SIGNED, received
// GOT" when no mirror is left or the time or count is used up, or with the last failure.
[[nodiscard]] bootstrap::Result<fetchedFile> fileFetched(const downloadPlace& place,
                                                         const fetchTarget& target,
                                                         const fetchBounds& bounds,
                                                         fetchCounts& counts);

// The end of a share of the time from now to `end`: now + (end - now) * numerator /
// denominator; `end` itself once it has passed.
[[nodiscard]] std::chrono::steady_clock::time_point shareEnd(
    std::chrono::steady_clock::time_point end, int numerator, int denominator);

}  // namespace client
