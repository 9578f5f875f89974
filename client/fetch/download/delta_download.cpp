#include "download/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "c_boundary.h"
#include "delta/delta_apply.h"
#include "kept_base.h"
#include "primitives/bounded_read.h"
#include "primitives/platform.h"
#include "primitives/printable.h"
#include "primitives/protocol.h"
#include "verify/image_digest.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;
namespace protocol = bootstrap::protocol;

constexpr std::int64_t kValidatorCap = 1024;
constexpr std::string_view kResultDiffers = "delta: result differs from the signed image: ";

// The patch's partial file, written where the last piece ended.
struct patchFile {
  const downloadPlace* place = nullptr;
  std::string path;
  scopedFd fd;
  std::int64_t size = 0;  // as the feed lists it
  std::int64_t held = 0;
};

Status restartedPatch(patchFile& file) {
  file.held = 0;
  if (::ftruncate(file.fd.fd, 0) != 0)
    return std::unexpected(systemError("truncate", file.path, errno));
  return removeFileIn(*file.place, kPatchValidatorFile);
}

// Continues a partial patch that an earlier call left with a validator; any other is
// removed and the file created afresh, so that an existing name is never written through.
Result<patchFile> openedPatch(const downloadPlace& place, std::int64_t size) {
  patchFile file;
  file.place = &place;
  file.path = place.directory + "/" + std::string(kPatchPartialFile);
  file.size = size;
  const std::string name(kPatchPartialFile);
  auto validator = readFileIn(place, kPatchValidatorFile, kValidatorCap);
  if (!validator) return std::unexpected(validator.error());
  struct stat info;
  if (*validator && validValidator(**validator) &&
      ::fstatat(place.fd.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(info.st_mode) && info.st_size <= size) {
    file.fd = scopedFd(::openat(place.fd.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Linked once: never written through a name that is someone else's file too.
    if (file.fd.valid() && ::fstat(file.fd.fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_nlink == 1 && info.st_size <= size) {
      file.held = info.st_size;
      return file;
    }
    file.fd.reset();
  }
  RETURN_IF_ERROR(removeFileIn(place, kPatchPartialFile));
  RETURN_IF_ERROR(removeFileIn(place, kPatchValidatorFile));
  file.fd = scopedFd(::openat(place.fd.fd, name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.fd.valid()) return std::unexpected(systemError("open", file.path, errno));
  return file;
}

struct patchExchange {
  patchFile* file = nullptr;
  const std::string* url = nullptr;
  const downloadRequest* request = nullptr;
  downloadReport* report = nullptr;
  hvu_http_sink* sink = nullptr;
  std::int64_t rangeFrom = 0;
  bool wrongRange = false;
  std::string retryAfter;
  std::optional<Error> local;
};

int stop(patchExchange& exchange, const std::string& message) {
  copyText(exchange.sink->error.message, message);
  return 1;
}

int stopLocal(patchExchange& exchange, Error error) {
  const std::string message = error.message;
  exchange.local = std::move(error);
  return stop(exchange, message);
}

Status keptPatchValidator(const downloadPlace& place, const hvu_http_header* headers,
                          std::size_t count) {
  auto etag = headerValue(headers, count, "ETag");
  if (etag && strongEntityTag(*etag)) return writeFileIn(place, kPatchValidatorFile, *etag);
  auto date = headerValue(headers, count, "Last-Modified");
  if (date && httpDate(*date)) return writeFileIn(place, kPatchValidatorFile, *date);
  return removeFileIn(place, kPatchValidatorFile);
}

int patchResponse(void* context, long status, const hvu_http_header* headers, std::size_t count) {
  auto& exchange = *static_cast<patchExchange*>(context);
  patchFile& file = *exchange.file;
  if (auto retry = headerValue(headers, count, "Retry-After")) exchange.retryAfter = *retry;
  const std::string from = " from " + bootstrap::printable(*exchange.url);
  if (auto encoding = headerValue(headers, count, "Content-Encoding");
      encoding && !encoding->empty() && *encoding != "identity")
    return stop(exchange, "patch: Content-Encoding " + bootstrap::printable(*encoding) + from);
  if (status == 206) {
    const std::string expected = "bytes " + std::to_string(exchange.rangeFrom) + "-" +
                                 std::to_string(file.size - 1) + "/" + std::to_string(file.size);
    auto range = headerValue(headers, count, "Content-Range");
    if (exchange.rangeFrom == 0 || !range || *range != expected) {
      exchange.wrongRange = true;
      return stop(exchange, "patch: Content-Range \"" + bootstrap::printable(range.value_or("")) +
                                "\" where \"" + expected + "\" was asked" + from);
    }
    return 0;
  }
  if (status != 200) return stop(exchange, "patch: HTTP " + std::to_string(status) + from);
  if (file.held > 0) {
    if (auto fresh = restartedPatch(file); !fresh) return stopLocal(exchange, fresh.error());
  }
  if (auto kept = keptPatchValidator(*file.place, headers, count); !kept)
    return stopLocal(exchange, kept.error());
  if (auto length = headerValue(headers, count, "Content-Length");
      length && *length != std::to_string(file.size))
    return stop(exchange, "patch: Content-Length " + bootstrap::printable(*length) +
                              " where the feed lists " + std::to_string(file.size) + from);
  return 0;
}

int patchPiece(void* context, const void* bytes, std::size_t size) {
  auto& exchange = *static_cast<patchExchange*>(context);
  patchFile& file = *exchange.file;
  if (cancelRequested(exchange.request->http.cancel)) return stop(exchange, downloadCanceled);
  if (static_cast<std::int64_t>(size) > file.size - file.held)
    return stop(exchange, "patch: more than the listed " + std::to_string(file.size) +
                              " bytes from " + bootstrap::printable(*exchange.url));
  auto* cursor = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pwrite(file.fd.fd, cursor, size, file.held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stopLocal(exchange, systemError("write", file.path, errno));
    cursor += n;
    size -= static_cast<std::size_t>(n);
    file.held += n;
    exchange.report->deltaReceived += n;
  }
  if (exchange.request->progress) exchange.request->progress(file.held, file.size);
  return 0;
}

attemptResult patchAttempt(const downloadRequest& request, const std::string& url, patchFile& file,
                           downloadReport& report) {
  hvu_http_sink sink{};
  patchExchange exchange{};
  exchange.file = &file;
  exchange.url = &url;
  exchange.request = &request;
  exchange.report = &report;
  exchange.sink = &sink;
  sink.context = &exchange;
  sink.on_response = patchResponse;
  sink.on_body = patchPiece;
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  auto validator = readFileIn(*file.place, kPatchValidatorFile, kValidatorCap);
  if (!validator) return {attemptEnd::final, validator.error(), std::nullopt};
  if (file.held > 0 && *validator && validValidator(**validator)) {
    exchange.rangeFrom = file.held;
    headers.push_back("Range: bytes=" + std::to_string(exchange.rangeFrom) + "-");
    headers.push_back("If-Range: " + **validator);
  }
  auto got = httpGet(request.http, url, headers, sink, "patch");
  if (exchange.local) return {attemptEnd::final, *exchange.local, std::nullopt};
  if (cancelRequested(request.http.cancel))
    return {attemptEnd::final, bootstrap::makeError(downloadCanceled), std::nullopt};
  if (exchange.wrongRange) {
    if (auto fresh = restartedPatch(file); !fresh)
      return {attemptEnd::final, fresh.error(), std::nullopt};
  }
  if (!got) {
    attemptResult result{attemptEnd::retryable, got.error(), std::nullopt};
    if (!exchange.retryAfter.empty())
      result.retryAfterMs =
          retryAfterMs(exchange.retryAfter, std::time(nullptr), request.retry.retryAfterCapMs);
    return result;
  }
  if (file.held < file.size)
    return {attemptEnd::retryable,
            bootstrap::makeError("patch: body ended at " + std::to_string(file.held) + " of " +
                                 std::to_string(file.size) + " bytes from " +
                                 bootstrap::printable(url)),
            std::nullopt};
  return {};
}

// The patch, whole and equal to the digest the signed feed lists, open at its start.
Result<scopedFd> fetchedPatch(const downloadRequest& request, const downloadPlace& place,
                              downloadReport& report) {
  const deltaOffer& delta = *request.delta;
  auto file = openedPatch(place, delta.bytes);
  if (!file) return std::unexpected(file.error());
  std::vector<std::size_t> mirrors;
  for (std::size_t i = 0; i < delta.urls.size() && i < request.sources.size(); ++i)
    if (!delta.urls[i].empty()) mirrors.push_back(i);
  if (mirrors.empty()) return failWith("no mirror lists the patch");
  if (request.progress) request.progress(file->held, file->size);
  if (file->held < file->size) {
    int attempts = 0;
    auto got = retried(
        request.retry, mirrors.size(), request.http.cancel,
        [&](std::size_t i) { return patchAttempt(request, delta.urls[mirrors[i]], *file, report); },
        attempts);
    if (!got) return std::unexpected(got.error());
  }
  if (::lseek(file->fd.fd, 0, SEEK_SET) != 0)
    return std::unexpected(systemError("lseek", file->path, errno));
  auto digest = bootstrap::sha256Stream(file->fd.fd, delta.bytes + 1, file->path);
  if (!digest) return std::unexpected(digest.error());
  const std::string received = bootstrap::hexDigest(digest->SHA);
  if (digest->Bytes != delta.bytes || received != delta.sha256) {
    file->fd.reset();
    RETURN_IF_ERROR(removeFileIn(place, kPatchPartialFile));
    RETURN_IF_ERROR(removeFileIn(place, kPatchValidatorFile));
    return failWith("patch digest mismatch: listed " + delta.sha256 + ", received " + received);
  }
  if (::lseek(file->fd.fd, 0, SEEK_SET) != 0)
    return std::unexpected(systemError("lseek", file->path, errno));
  return std::move(file->fd);
}

// The kept base of `version`, open, when its size is its record's; a base that fails it is
// removed. It is not hashed: the signed digest of the result proves it, and a base whose
// result differs is removed then.
Result<scopedFd> checkedBase(const std::string& dataDirectory, const std::string& version) {
  const std::string recordPath = baseRecordPath(dataDirectory, version);
  const std::string imagePath = baseImagePath(dataDirectory, version);
  if (recordPath.empty()) return failWith("no kept base of " + bootstrap::printable(version));
  scopedFd image(::open(imagePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!image.valid()) return failWith("no kept base of " + version);
  auto text = bootstrap::limited(recordPath, kValidatorCap);
  auto record = text ? parsedBaseRecord(*text) : std::nullopt;
  struct stat info;
  bool sound = record && record->version == version && ::fstat(image.fd, &info) == 0 &&
               S_ISREG(info.st_mode) && info.st_size == record->size;
  if (!sound) {
    (void)baseRemoved(dataDirectory, version);
    return failWith("kept base of " + version + " fails its record; removed");
  }
  return image;
}

// Why no patch is tried at all, or "" when one may be.
std::string notEligible(const downloadRequest& request, const downloadPlace& place) {
  if (!request.delta) return "no delta listed";
  const deltaOffer& delta = *request.delta;
  if (baseKeepingOff(request.dataDirectory)) return "base keeping is off";
  const __int128 limit = static_cast<__int128>(request.offer.size) * delta.maxPercent;
  if (delta.bytes <= 0 || static_cast<__int128>(delta.bytes) * 100 >= limit)
    return "delta of " + std::to_string(delta.bytes) + " bytes is not under " +
           std::to_string(delta.maxPercent) + "% of the image's " +
           std::to_string(request.offer.size);
  // An earlier call that fell back to the full image continues it.
  auto validator = readFileIn(place, kValidatorFile, kValidatorCap);
  struct stat info;
  const std::string partial(kPartialFile);
  if (validator && *validator &&
      ::fstatat(place.fd.fd, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_size > 0)
    return "a full download is under way";
  return {};
}

// The result file, created afresh and rebuilt from the patch; its digest compared with
// the signed one; then flushed, renamed and recorded exactly as a full download is. Until
// the rename it has a name of its own: a process that dies half-way leaves nothing a full
// download would continue.
Status appliedAndCompleted(const downloadRequest& request, const downloadPlace& place,
                           const scopedFd& base, const scopedFd& patch) {
  RETURN_IF_ERROR(removeFileIn(place, kPartialFile));
  RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
  RETURN_IF_ERROR(removeFileIn(place, kPatchResultFile));
  const std::string partial(kPatchResultFile), final(protocol::kImageFile);
  const std::string path = place.directory + "/" + partial;
  scopedFd out(::openat(place.fd.fd, partial.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(systemError("open", path, errno));
  const auto withdrawn = [&](Error error) -> Status {
    out.reset();
    (void)removeFileIn(place, kPatchResultFile);
    return std::unexpected(std::move(error));
  };
  auto running = bootstrap::digestStarted();
  if (!running) return withdrawn(running.error());
  const patchFiles files{base.fd,  baseImagePath(request.dataDirectory, request.delta->from),
                         patch.fd, place.directory + "/" + std::string(kPatchPartialFile),
                         out.fd,   path};
  if (auto applied = applyPatch(files, request.offer.size, request.http.cancel, *running); !applied)
    return withdrawn(applied.error());
  auto digest = bootstrap::digestFinished(*running);
  if (!digest) return withdrawn(digest.error());
  const std::string made = bootstrap::hexDigest(digest->SHA);
  if (digest->Bytes != request.offer.size || made != request.offer.sha256)
    return withdrawn(bootstrap::makeError(std::string(kResultDiffers) + "signed " +
                                          request.offer.sha256 + ", made " + made));
  if (const int err = bootstrap::flushToStorage(out.fd); err != 0)
    return withdrawn(systemError("fsync", path, err));
  // The digest is of the bytes written; a file another process made longer or linked
  // elsewhere meanwhile would carry more, or could be changed later, so it is not kept.
  struct stat info;
  if (::fstat(out.fd, &info) != 0) return withdrawn(systemError("fstat", path, errno));
  if (info.st_size != request.offer.size || info.st_nlink != 1)
    return withdrawn(bootstrap::makeError(path + " was changed by another process"));
  if (out.reset() != 0) return withdrawn(systemError("close", path, errno));
  if (::renameat(place.fd.fd, partial.c_str(), place.fd.fd, final.c_str()) != 0)
    return withdrawn(bootstrap::renameError(path, place.directory + "/" + final, errno));
  if (const int err = bootstrap::flushToStorage(place.fd.fd); err != 0)
    return std::unexpected(systemError("fsync", place.directory, err));
  return writeFileIn(
      place, kCompleteRecord,
      completeRecordText({request.offer.version, request.offer.size, request.offer.sha256}));
}

}  // namespace

Result<bool> imageFromDelta(const downloadRequest& request, const downloadPlace& place,
                            downloadReport& report) {
  // What an application killed half-way left: never a start for anything.
  RETURN_IF_ERROR(removeFileIn(place, kPatchResultFile));
  report.deltaReason = notEligible(request, place);
  if (!report.deltaReason.empty()) return false;
  auto base = checkedBase(request.dataDirectory, request.delta->from);
  if (!base) {
    report.deltaReason = base.error().message;
    return false;
  }
  auto patch = fetchedPatch(request, place, report);
  if (!patch) {
    if (patch.error().message == downloadCanceled) return std::unexpected(patch.error());
    report.deltaReason = patch.error().message;
    return false;
  }
  if (auto done = appliedAndCompleted(request, place, *base, *patch); !done) {
    // A canceled application keeps the patch for the next call.
    if (done.error().message == downloadCanceled) return std::unexpected(done.error());
    // The patch's digest is signed: a result that is not the signed image blames the base.
    if (done.error().message.starts_with(kResultDiffers))
      (void)baseRemoved(request.dataDirectory, request.delta->from);
    // A patch that will not rebuild the signed image is not fetched again.
    patch->reset();
    (void)removeFileIn(place, kPatchPartialFile);
    (void)removeFileIn(place, kPatchValidatorFile);
    report.deltaReason = done.error().message;
    return false;
  }
  patch->reset();
  (void)removeFileIn(place, kPatchPartialFile);
  (void)removeFileIn(place, kPatchValidatorFile);
  report.deltaUsed = true;
  report.deltaBytes = request.delta->bytes;
  return true;
}

}  // namespace client
