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
#include "download/digest_pipeline.h"
#include "download/download_image_check.h"
#include "download/download_store.h"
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

// The most of a validator that is kept or sent.
constexpr std::size_t kValidatorCap = 1024;

}  // namespace

// A strong entity-tag: a quoted run of the characters an entity-tag may hold (no blank, no
// control byte, no quote, nothing above ASCII), of bounded length.
bool strongEntityTag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > kValidatorCap || tag.front() != '"' || tag.back() != '"')
    return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == '"' || byte > 0x7e) return false;
  }
  return true;
}

// An HTTP date in its one preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", that reads
// back as itself.
bool httpDate(std::string_view date) {
  if (date.size() != 29) return false;
  const std::string text(date);
  struct tm fields {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return false;
  char shown[32];
  return std::strftime(shown, sizeof shown, "%a, %d %b %Y %H:%M:%S GMT", &fields) == 29 &&
         text == shown;
}

bool validValidator(std::string_view value) { return strongEntityTag(value) || httpDate(value); }

namespace {

// The validator kept with the partial file. One that cannot be read, or does not read as a
// validator, is no validator: the partial file is then not continued.
std::optional<std::string> keptValidatorOf(const downloadPlace& place) {
  auto kept = readFileIn(place, kValidatorFile, static_cast<std::int64_t>(kValidatorCap));
  if (!kept || !*kept || !validValidator(**kept)) return std::nullopt;
  return **kept;
}

bool windowPassedNow(const downloadRequest& request) {
  return request.retry.windowEnd && std::chrono::steady_clock::now() >= *request.retry.windowEnd;
}

// The partial image. Arriving bytes gather in a piece of the digest pipeline, whose thread
// writes each full piece to the file and hashes it.
struct imageFile {
  const downloadPlace* place = nullptr;
  std::string path;
  scopedFd fd;
  std::unique_ptr<digestPipeline> hashing;  // after `fd`: it uses `fd` until joined
  std::int64_t written = 0;                 // bytes in the file or handed over to be written
  std::size_t buffered = 0;                 // bytes in the piece being filled
  std::int64_t size = 0;                    // the signed size
  std::vector<std::size_t> servedBy;        // the mirrors whose bytes the file holds, in order

  std::int64_t held() const { return written + static_cast<std::int64_t>(buffered); }
};

Status flushed(imageFile& file) {
  if (file.buffered == 0) return {};
  RETURN_IF_ERROR(pieceAppended(*file.hashing, file.buffered));
  file.written += static_cast<std::int64_t>(file.buffered);
  file.buffered = 0;
  return {};
}

Status restartedFromZero(imageFile& file) {
  file.buffered = 0;
  file.written = 0;
  file.servedBy.clear();
  // The hashing thread lets go of the kept bytes before they are cut off.
  RETURN_IF_ERROR(digestRestarted(*file.hashing, 0));
  if (::ftruncate(file.fd.fd, 0) != 0)
    return std::unexpected(systemError("truncate", file.path, errno));
  return removeFileIn(*file.place, kValidatorFile);
}

// Opens the partial file afresh: an existing one is used only when it is a regular file
// linked once (no write ever goes through a link into a file elsewhere); anything else
// there (a link, a FIFO, a directory, an entry that cannot be opened) is removed and the
// file made anew, O_EXCL. Appends only, so that a file cut by another process meanwhile is
// noticed at the next write.
Result<scopedFd> partialOpened(const downloadPlace& place, const std::string& path) {
  const std::string name(kPartialFile);
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  scopedFd fd(::openat(place.fd.fd, name.c_str(), flags));
  if (fd.valid()) {
    struct stat info;
    if (::fstat(fd.fd, &info) != 0) return std::unexpected(systemError("fstat", path, errno));
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) return fd;
    fd.reset();
  }
  RETURN_IF_ERROR(removeFileIn(place, kPartialFile));
  RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
  fd = scopedFd(::openat(place.fd.fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  return fd;
}

// Opens the partial image and starts its digest. Bytes an earlier call left are kept when
// they can be continued (a validator to tie the range to) or are already all there, and are
// hashed on the pipeline's thread while the rest is asked for and arrives; any other partial
// file starts again from zero.
Result<imageFile> openedPartial(const downloadPlace& place, std::int64_t size) {
  imageFile file;
  file.place = &place;
  file.path = place.directory + "/" + std::string(kPartialFile);
  file.size = size;
  auto fd = partialOpened(place, file.path);
  if (!fd) return std::unexpected(fd.error());
  file.fd = std::move(*fd);
  struct stat info;
  if (::fstat(file.fd.fd, &info) != 0)
    return std::unexpected(systemError("fstat", file.path, errno));
  const bool validator = keptValidatorOf(place).has_value();
  const bool resumable = (validator && info.st_size < size) || info.st_size == size;
  const std::int64_t kept = resumable ? info.st_size : 0;
  // The digest of the kept bytes where the call that left them kept its state: only the
  // bytes after those are hashed again.
  auto resumed = keptDigestTaken(place, kPartialDigestFile, file.fd.fd);
  auto hashing = digestPipelineStarted(file.fd.fd, file.path, kept,
                                       kept > 0 ? std::move(resumed) : std::nullopt);
  if (!hashing) return std::unexpected(hashing.error());
  file.hashing = std::move(*hashing);
  if (kept == 0) {
    RETURN_IF_ERROR(restartedFromZero(file));
    return file;
  }
  file.written = kept;
  return file;
}

// One request for the image and what came of it.
struct imageExchange {
  imageFile* file = nullptr;
  const std::string* url = nullptr;
  const downloadRequest* request = nullptr;
  downloadReport* report = nullptr;
  hvu_http_sink* sink = nullptr;
  std::size_t source = 0;
  std::int64_t rangeFrom = 0;  // 0: the whole image was asked for
  bool accepted = false;
  std::string retryAfter;
  std::optional<Error> local;  // a failure of this machine's files, not the server
};

int stop(imageExchange& exchange, const std::string& message) {
  copyText(exchange.sink->error.message, message);
  return 1;
}

int stopLocal(imageExchange& exchange, Error error) {
  const std::string message = error.message;
  exchange.local = std::move(error);
  return stop(exchange, message);
}

// The validator a later range request is tied to: a strong ETag, else the date; only one
// that is well formed and short, since it is sent again, to whichever mirror serves the rest.
Status keptValidator(const downloadPlace& place, const hvu_http_header* headers,
                     std::size_t count) {
  auto etag = headerValue(headers, count, "ETag");
  if (etag && strongEntityTag(*etag)) return writeFileIn(place, kValidatorFile, *etag);
  auto date = headerValue(headers, count, "Last-Modified");
  if (date && httpDate(*date)) return writeFileIn(place, kValidatorFile, *date);
  return removeFileIn(place, kValidatorFile);
}

// Whether the answer is the image, or the rest of it, that was asked for. Everything is
// compared before anything is changed: a refused answer leaves the partial file and its
// validator as they were.
int imageResponse(void* context, long status, const hvu_http_header* headers, std::size_t count) {
  auto& exchange = *static_cast<imageExchange*>(context);
  imageFile& file = *exchange.file;
  if (auto retry = headerValue(headers, count, "Retry-After")) exchange.retryAfter = *retry;
  if (windowPassedNow(*exchange.request))
    return stop(exchange, windowPassed(exchange.request->retry));
  const std::string from = " from " + printable(*exchange.url);
  if (auto encoding = headerValue(headers, count, "Content-Encoding");
      encoding && !encoding->empty() && *encoding != "identity")
    return stop(exchange, "image: Content-Encoding " + printable(*encoding) + from);
  auto length = headerValue(headers, count, "Content-Length");
  if (status == 206) {
    const std::string expected = "bytes " + std::to_string(exchange.rangeFrom) + "-" +
                                 std::to_string(file.size - 1) + "/" + std::to_string(file.size);
    auto range = headerValue(headers, count, "Content-Range");
    if (exchange.rangeFrom == 0 || !range || *range != expected)
      return stop(exchange, "image: Content-Range \"" + printable(range.value_or("")) +
                                "\" where \"" + expected + "\" was asked" + from);
    const std::string rest = std::to_string(file.size - exchange.rangeFrom);
    if (length && *length != rest)
      return stop(exchange, "image: Content-Length " + printable(*length) + " where " + rest +
                                " bytes were asked" + from);
    exchange.accepted = true;
    return 0;
  }
  if (status != 200) return stop(exchange, "image: HTTP " + std::to_string(status) + from);
  if (length && *length != std::to_string(file.size))
    return stop(exchange, "image: Content-Length " + printable(*length) +
                              " where the signed size is " + std::to_string(file.size) + from);
  // Kept bytes are given up only for an answer that says it is the whole image.
  if (!length && exchange.rangeFrom > 0)
    return stop(exchange, "image: HTTP 200 without Content-Length answering a range" + from);
  // The whole image: whatever an earlier try left is not part of this one.
  if (file.held() > 0) {
    if (auto fresh = restartedFromZero(file); !fresh) return stopLocal(exchange, fresh.error());
    exchange.report->resumedFrom = 0;
  }
  if (auto kept = keptValidator(*file.place, headers, count); !kept)
    return stopLocal(exchange, kept.error());
  exchange.accepted = true;
  return 0;
}

int imagePiece(void* context, const void* bytes, std::size_t size) {
  auto& exchange = *static_cast<imageExchange*>(context);
  imageFile& file = *exchange.file;
  const volatile int* cancel = exchange.request->http.cancel;
  if (cancelRequested(cancel)) return stop(exchange, downloadCanceled);
  if (windowPassedNow(*exchange.request))
    return stop(exchange, windowPassed(exchange.request->retry));
  // Bytes up to the signed size are kept (the digest decides on them); more is refused.
  const bool over = static_cast<std::int64_t>(size) > file.size - file.held();
  if (over) size = static_cast<std::size_t>(file.size - file.held());
  auto* cursor = static_cast<const unsigned char*>(bytes);
  if (size > 0 && (file.servedBy.empty() || file.servedBy.back() != exchange.source))
    file.servedBy.push_back(exchange.source);
  while (size > 0) {
    const std::size_t room = kPieceBytes - file.buffered;
    const std::size_t take = std::min(room, size);
    std::memcpy(pieceToFill(*file.hashing) + file.buffered, cursor, take);
    file.buffered += take;
    cursor += take;
    size -= take;
    exchange.report->received += static_cast<std::int64_t>(take);
    if (file.buffered == kPieceBytes) {
      if (auto written = flushed(file); !written) return stopLocal(exchange, written.error());
    }
  }
  if (exchange.request->progress) exchange.request->progress(file.held(), file.size);
  if (over)
    return stop(exchange, "image: more than the signed " + std::to_string(file.size) +
                              " bytes from " + printable(*exchange.url));
  return 0;
}

attemptResult imageAttempt(const downloadRequest& request, std::size_t source, imageFile& file,
                           downloadReport& report) {
  const std::string& url = request.sources[source].imageUrl;
  // A partial file as long as the image is finished: its digest decides, not a request.
  if (file.held() >= file.size) return {};
  hvu_http_sink sink{};
  imageExchange exchange{};
  exchange.file = &file;
  exchange.url = &url;
  exchange.request = &request;
  exchange.report = &report;
  exchange.sink = &sink;
  exchange.source = source;
  sink.context = &exchange;
  sink.on_response = imageResponse;
  sink.on_body = imagePiece;
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  const std::optional<std::string> validator = keptValidatorOf(*file.place);
  if (file.held() > 0 && validator) {
    exchange.rangeFrom = file.held();
    headers.push_back("Range: bytes=" + std::to_string(exchange.rangeFrom) + "-");
    headers.push_back("If-Range: " + *validator);
  }
  auto got = httpGet(request.http, url, headers, sink, "image");
  if (auto written = flushed(file); !written && !exchange.local) exchange.local = written.error();
  if (exchange.local) {
    // A file that could not be written as it should (cut by another process, a full disk)
    // is no prefix of the image to continue later.
    (void)removeFileIn(*file.place, kPartialFile);
    (void)removeFileIn(*file.place, kValidatorFile);
    return {attemptEnd::final, *exchange.local, std::nullopt};
  }
  // A cancel ends the download even when the last bytes arrived with it.
  const volatile int* cancel = request.http.cancel;
  if (cancelRequested(cancel))
    return {attemptEnd::final, bootstrap::makeError(downloadCanceled), std::nullopt};
  if (file.held() == file.size) return {};
  if (!got) {
    attemptResult result{attemptEnd::retryable, got.error(), std::nullopt};
    if (!exchange.retryAfter.empty())
      result.retryAfterMs =
          retryAfterMs(exchange.retryAfter, std::time(nullptr), request.retry.retryAfterCapMs);
    return result;
  }
  return {attemptEnd::retryable,
          bootstrap::makeError("image: body ended at " + std::to_string(file.held()) + " of " +
                               std::to_string(file.size) + " bytes from " + printable(url)),
          std::nullopt};
}

// The whole image against the signed digest; the final name only when they are equal.
// `mismatch` tells a file that holds other bytes than the signed ones from a failure.
Status finished(imageFile& file, const downloadPlace& place, const offeredRelease& offer,
                bool& mismatch) {
  mismatch = false;
  auto digest = digestPipelineFinished(*file.hashing);
  if (!digest) {
    // The file could not be written or read back as it should: no prefix to continue.
    file.fd.reset();
    (void)removeFileIn(place, kPartialFile);
    (void)removeFileIn(place, kValidatorFile);
    return std::unexpected(digest.error());
  }
  const std::string received = bootstrap::hexDigest(digest->SHA);
  if (digest->Bytes != offer.size || received != offer.sha256) {
    file.fd.reset();
    RETURN_IF_ERROR(removeFileIn(place, kPartialFile));
    RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
    mismatch = true;
    return failWith("image digest mismatch: signed " + offer.sha256 + ", received " + received);
  }
  if (const int err = bootstrap::flushToStorage(file.fd.fd); err != 0)
    return std::unexpected(systemError("fsync", file.path, err));
  struct stat info;
  if (::fstat(file.fd.fd, &info) != 0)
    return std::unexpected(systemError("fstat", file.path, errno));
  if (info.st_size != offer.size || info.st_nlink != 1) {
    file.fd.reset();
    RETURN_IF_ERROR(removeFileIn(place, kPartialFile));
    RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
    return failWith(file.path + " was changed by another process");
  }
  if (file.fd.reset() != 0) return std::unexpected(systemError("close", file.path, errno));
  const std::string partial(kPartialFile), final(protocol::kImageFile);
  if (::renameat(place.fd.fd, partial.c_str(), place.fd.fd, final.c_str()) != 0)
    return std::unexpected(bootstrap::renameError(file.path, place.directory + "/" + final, errno));
  if (const int err = bootstrap::flushToStorage(place.fd.fd); err != 0)
    return std::unexpected(systemError("fsync", place.directory, err));
  RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
  return writeFileIn(place, kCompleteRecord,
                     completeRecordText({offer.version, offer.size, offer.sha256}));
}

// True when the directory holds this release's complete download already: the record
// names it and the image hashes to its digest. A final image without its record (a call
// that stopped between the two) goes back to being partial; one that no longer hashes to
// the signed digest is removed.
Result<bool> alreadyComplete(const downloadPlace& place, const offeredRelease& offer) {
  auto record = readFileIn(place, kCompleteRecord, static_cast<std::int64_t>(kValidatorCap));
  const std::string final(protocol::kImageFile), partial(kPartialFile);
  struct stat info;
  const bool imageThere = ::fstatat(place.fd.fd, final.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (record && *record && imageThere) {
    auto parsed = parsedCompleteRecord(**record);
    if (parsed && parsed->version == offer.version && parsed->size == offer.size &&
        parsed->sha256 == offer.sha256) {
      auto digest = imageDigestIn(place, final, offer.size);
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
        if (refusals[source]) return {attemptEnd::retryable, *refusals[source], std::nullopt};
        attemptResult result = manifestAttempt(request.http, request.sources[source], request.offer,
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

// The rest of the image into the partial file, from the mirrors in `live` in turn, within
// the retry policy; the file then holds the image's size in bytes, whose digest `finished`
// compares.
Status fetchedImage(const downloadRequest& request, const std::vector<std::size_t>& live,
                    imageFile& file, downloadReport& report) {
  if (file.held() >= file.size) return {};
  auto image = retried(
      request.retry, live.size(), request.http.cancel,
      [&](std::size_t turn) { return imageAttempt(request, live[turn], file, report); },
      report.attempts);
  if (!image) report.canceled = image.error().message == downloadCanceled;
  return image;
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
  auto complete = alreadyComplete(*place, request.offer);
  if (!complete) return std::unexpected(complete.error());
  if (*complete) return {};

  signedPair pair;
  RETURN_IF_ERROR(fetchedManifest(request, pair, report));
  RETURN_IF_ERROR(storedIn(*place, protocol::kManifestFile, pair.manifest));
  RETURN_IF_ERROR(storedIn(*place, protocol::kSignatureFile, pair.signature));

  // A patch against the kept base where one fits; the full image when anything fails.
  auto byDelta = imageFromDelta(request, *place, report);
  if (!byDelta) {
    report.canceled = byDelta.error().message == downloadCanceled;
    return std::unexpected(byDelta.error());
  }
  if (*byDelta) return {};

  // An image whose digest is not the signed one is asked again, from zero, of the mirrors
  // that did not serve it: one mirror serving other bytes does not deny the others. Bytes
  // an earlier call kept are of no known mirror; they cost every mirror one more try.
  std::vector<std::size_t> live(request.sources.size());
  for (std::size_t source = 0; source < live.size(); ++source) live[source] = source;
  for (bool kept = true;; kept = false) {
    auto file = openedPartial(*place, request.offer.size);
    if (!file) return std::unexpected(file.error());
    report.resumedFrom = kept ? file->held() : 0;
    const bool unknownBytes = kept && file->held() > 0;
    if (request.progress) request.progress(file->held(), file->size);
    if (auto fetched = fetchedImage(request, live, *file, report); !fetched) {
      // What is left to continue keeps its digest's state beside it.
      (void)digestPipelineLeft(*file->hashing, *place, kPartialDigestFile);
      return fetched;
    }
    bool mismatch = false;
    auto done = finished(*file, *place, request.offer, mismatch);
    if (done || !mismatch) return done;
    if (!unknownBytes) {
      const std::size_t before = live.size();
      std::erase_if(live, [&](std::size_t source) {
        return std::find(file->servedBy.begin(), file->servedBy.end(), source) !=
               file->servedBy.end();
      });
      if (live.size() == before) return done;
    }
    if (live.empty() || report.attempts >= request.retry.attempts || windowPassedNow(request))
      return done;
  }
}

}  // namespace client
