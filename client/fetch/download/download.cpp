#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "c_boundary.h"
#include "download/delta_download.h"
#include "download/download_image_check.h"
#include "download/download_store.h"
#include "download/file_fetch.h"
#include "feed/feed_url.h"
#include "primitives/atomic_write.h"
#include "primitives/hex.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/printable.h"
#include "primitives/protocol.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/version.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::printable;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;
namespace protocol = bootstrap::protocol;

// The most of a record that is read.
constexpr std::size_t kValidatorCap = 1024;

}  // namespace

Status recordedComplete(const downloadPlace& place, scopedFd& fd, std::string_view name,
                        const offeredRelease& offer) {
  const std::string entry(name), final(protocol::kImageFile);
  const std::string path = place.directory + "/" + entry;
  const auto withdrawn = [&](Error error) -> Status {
    fd.reset();
    (void)removeFileIn(place, name);
    return std::unexpected(std::move(error));
  };
  if (const int err = bootstrap::flushToStorage(fd.fd); err != 0)
    return withdrawn(systemError("fsync", path, err));
  // The digest is of the bytes written; a file another process made longer or linked
  // elsewhere meanwhile would carry more, or could be changed later, so it is not kept.
  struct stat info;
  if (::fstat(fd.fd, &info) != 0) return withdrawn(systemError("fstat", path, errno));
  if (info.st_size != offer.size || info.st_nlink != 1)
    return withdrawn(bootstrap::makeError(path + " was changed by another process"));
  if (fd.reset() != 0) return withdrawn(systemError("close", path, errno));
  if (::renameat(place.fd.fd, entry.c_str(), place.fd.fd, final.c_str()) != 0)
    return withdrawn(bootstrap::renameError(path, place.directory + "/" + final, errno));
  if (const int err = bootstrap::flushToStorage(place.fd.fd); err != 0)
    return std::unexpected(systemError("fsync", place.directory, err));
  RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
  return writeFileIn(place, kCompleteRecord,
                     completeRecordText({offer.version, offer.size, offer.sha256}));
}

namespace {

// True when the directory holds this release's complete download already: the record
// names it and the image hashes to its digest. A final image without its record (a call
// that stopped between the two) goes back to being partial; one that no longer hashes to
// the signed digest is removed.
Result<bool> alreadyComplete(const downloadPlace& place, const offeredRelease& offer,
                             const volatile int* cancel) {
  auto record = readFileIn(place, kCompleteRecord, static_cast<std::int64_t>(kValidatorCap));
  const std::string final(protocol::kImageFile), partial(kPartialFile);
  struct stat info;
  const bool imageThere = ::fstatat(place.fd.fd, final.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (record && *record && imageThere) {
    auto parsed = parsedCompleteRecord(**record);
    if (parsed && parsed->version == offer.version && parsed->size == offer.size &&
        parsed->sha256 == offer.sha256) {
      auto digest = imageDigestIn(place, final, offer.size, cancel);
      if (!digest) return std::unexpected(digest.error());
      if (*digest == offer.sha256) return true;
      RETURN_IF_ERROR(removeFileIn(place, kCompleteRecord));
      RETURN_IF_ERROR(removeFileIn(place, final));
      return false;
    }
  }
  RETURN_IF_ERROR(removeFileIn(place, kCompleteRecord));
  if (imageThere && ::renameat(place.fd.fd, final.c_str(), place.fd.fd, partial.c_str()) != 0)
    return std::unexpected(bootstrap::renameError(place.directory + "/" + final,
                                                  place.directory + "/" + partial, errno));
  return false;
}

// Writes `content` unless the file holds it already: a resumed download finds its first
// try's manifest and signature, whose flush would wait behind that try's image bytes.
Status storedIn(const downloadPlace& place, std::string_view name, const std::string& content) {
  auto current = readFileIn(place, name, static_cast<std::int64_t>(content.size()));
  if (current && *current && **current == content) return {};
  return writeFileIn(place, name, content);
}

Status checkedRequest(const downloadRequest& request) {
  // The data directory as hvu_create_job takes it: absolute, there, and no link on the way.
  const std::string& data = request.dataDirectory;
  if (!data.starts_with('/')) return failWith("invalid data directory");
  auto resolved = bootstrap::resolveSymlinks(data);
  if (!resolved || *resolved != bootstrap::cleanPath(data))
    return failWith("invalid data directory");
  if (request.offer.size < bootstrap::kSmallestImage ||
      request.offer.size > bootstrap::kLargestImage)
    return failWith("invalid image size");
  auto digest = bootstrap::hexDecoded(request.offer.sha256);
  if (!digest || digest->size() != 32) return failWith("invalid image SHA-256");
  if (request.sources.empty()) return failWith("no source to download from");
  for (const downloadSource& source : request.sources) {
    for (const std::string* url : {&source.manifestUrl, &source.signatureUrl, &source.imageUrl}) {
      if (!httpsUrl(*url)) return failWith("not an https:// URL: " + printable(*url));
    }
  }
  if (request.delta) {
    for (const std::string& url : request.delta->urls) {
      if (!url.empty() && !httpsUrl(url)) return failWith("not an https:// URL: " + url);
    }
    auto patchDigest = bootstrap::hexDecoded(request.delta->sha256);
    if (!patchDigest || patchDigest->size() != 32) return failWith("invalid delta SHA-256");
    if (request.delta->maxPercent < 1 || request.delta->maxPercent > 100)
      return failWith("invalid delta margin");
  }
  // The version names the download directory: nothing but MAJOR.MINOR.PATCH gets there.
  if (!bootstrap::validVersion(request.offer.version)) return failWith("invalid version");
  return {};
}

// The signed manifest and signature of the offer, from the first mirror whose pair
// verifies and names the offered release. A mirror whose pair does not is not asked again
// in this call; the download is refused only when every mirror's was, naming each reason.
Status fetchedManifest(const downloadRequest& request, signedPair& pair, downloadReport& report) {
  std::vector<std::optional<Error>> refusals(request.sources.size());
  std::vector<std::optional<Error>> failures(request.sources.size());
  const auto allRefused = [&] {
    for (const auto& refusal : refusals)
      if (!refusal) return false;
    return true;
  };
  int attempts = 0;
  auto fetched = retried(
      request.retry, request.sources.size(), request.http.cancel,
      [&](std::size_t source) -> attemptResult {
        // A mirror refused already is not asked again: no request, so no attempt either.
        if (refusals[source]) {
          --attempts;
          return {attemptEnd::retryable, *refusals[source], std::nullopt};
        }
        // A mirror that hangs or trickles cannot use the time of those after it.
        httpOptions http = request.http;
        http.minRateBytesPerSecond = kMinRateBytesPerSecond;
        http.deadline = shareEnd(*request.retry.windowEnd, 1,
                                 static_cast<int>(request.sources.size() - source));
        attemptResult result = manifestAttempt(http, request.sources[source], request.offer,
                                               request.keyPem, request.retry.retryAfterCapMs, pair);
        if (result.end == attemptEnd::final) {
          refusals[source] = result.error;
          if (!allRefused()) result.end = attemptEnd::retryable;
        } else if (result.end == attemptEnd::retryable) {
          failures[source] = result.error;
        }
        return result;
      },
      attempts);
  if (fetched) return {};
  report.canceled = fetched.error().message == downloadCanceled;
  if (report.canceled || request.sources.size() == 1) {
    report.refused = allRefused();
    return fetched;
  }
  // Every mirror's own reason, the refusals first.
  std::string reasons;
  for (const auto* kind : {&refusals, &failures}) {
    for (const auto& reason : *kind) {
      if (!reason) continue;
      if (!reasons.empty()) reasons += "; ";
      reasons += reason->message;
    }
  }
  if (allRefused()) {
    report.refused = true;
    return failWith("no mirror gave a manifest of this release: " + reasons);
  }
  const std::string passed = windowPassed(request.retry);
  const bool windowOver = fetched.error().message.find(passed) != std::string::npos;
  return failWith("gave up after " + std::to_string(attempts) +
                  (attempts == 1 ? " attempt: " : " attempts: ") +
                  (windowOver ? passed + ": " : std::string()) + reasons);
}

// The image's part of the call: its files, its size and digest, the mirrors' image URLs.
fetchTarget imageTarget(const downloadRequest& request) {
  fetchTarget target{"image",
                     "signed",
                     kPartialFile,
                     kValidatorFile,
                     kPartialDigestFile,
                     request.offer.size,
                     request.offer.sha256,
                     {}};
  for (const downloadSource& source : request.sources) target.urls.push_back(source.imageUrl);
  return target;
}

// The full image into the partial file, verified, then made the final image and recorded.
Status fetchedImage(const downloadRequest& request, const downloadPlace& place,
                    downloadReport& report) {
  const fetchTarget target = imageTarget(request);
  fetchBounds bounds{request.http, request.retry, windowPassed(request.retry), request.progress};
  fetchCounts counts;
  auto file = fileFetched(place, target, bounds, counts);
  report.resumedFrom = counts.resumedFrom;
  report.received = counts.received;
  report.attempts = counts.attempts;
  report.canceled = counts.canceled;
  if (!file) return std::unexpected(file.error());
  return recordedComplete(place, file->fd, kPartialFile, request.offer);
}

}  // namespace

Status downloadUpdate(const downloadRequest& given, downloadReport& report) {
  downloadRequest request = given;
  request.offer.sha256 = bootstrap::hexLowered(request.offer.sha256);
  if (request.delta) request.delta->sha256 = bootstrap::hexLowered(request.delta->sha256);
  report = downloadReport{};
  report.refused = true;
  RETURN_IF_ERROR(checkedRequest(request));
  report.refused = false;
  // The window bounds the whole call: no request starts after it, and one in progress then
  // is ended.
  const auto windowEnd =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.retry.windowMs);
  request.retry.windowEnd = windowEnd;
  if (!request.http.deadline || *request.http.deadline > windowEnd)
    request.http.deadline = windowEnd;
  auto place =
      lockedDownloadPlace(request.dataDirectory, request.offer.version, request.offer.sha256);
  if (!place) {
    report.busy = place.error().message == downloadLockHeld;
    return std::unexpected(place.error());
  }
  report.directory = place->directory;
  // Downloads of other releases that no call holds are given up: they do not pile up.
  (void)removeIdleDownloads(request.dataDirectory,
                            {bootstrap::baseName(place->directory), std::string()});
  auto complete = alreadyComplete(*place, request.offer, request.http.cancel);
  if (!complete) {
    report.canceled = complete.error().message == downloadCanceled;
    return std::unexpected(complete.error());
  }
  if (*complete) return {};

  signedPair pair;
  RETURN_IF_ERROR(fetchedManifest(request, pair, report));
  RETURN_IF_ERROR(storedIn(*place, protocol::kManifestFile, pair.manifest));
  RETURN_IF_ERROR(storedIn(*place, protocol::kSignatureFile, pair.signature));

  // A patch against the kept base where one fits, within its share of the window; the full
  // image, in the rest of it, when anything fails.
  auto byDelta = imageFromDelta(request, *place, report);
  if (!byDelta) {
    report.canceled = byDelta.error().message == downloadCanceled;
    return std::unexpected(byDelta.error());
  }
  if (*byDelta) return {};
  return fetchedImage(request, *place, report);
}

}  // namespace client
