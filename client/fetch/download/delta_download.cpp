#include "download/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "delta/delta_apply.h"
#include "download/download_image_check.h"
#include "download/file_fetch.h"
#include "kept_base.h"
#include "primitives/bounded_read.h"
#include "primitives/printable.h"
#include "verify/image_digest.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;

constexpr std::int64_t kRecordCap = 1024;

// The patch's part of the call's window: at most this share of what is left of it once the
// manifest is there; the full image always has the rest.
constexpr int kPatchShareNumerator = 1;
constexpr int kPatchShareDenominator = 4;

// The patch's part of the call: its files, its listed size and digest, the mirrors' patch
// URLs; within its share of the window.
fetchTarget patchTarget(const downloadRequest& request) {
  const deltaOffer& delta = *request.delta;
  fetchTarget target{"patch",          "listed",    kPatchPartialFile, kPatchValidatorFile,
                     kPatchDigestFile, delta.bytes, delta.sha256,      {}};
  for (std::size_t i = 0; i < request.sources.size(); ++i)
    target.urls.push_back(i < delta.urls.size() ? delta.urls[i] : std::string());
  return target;
}

fetchBounds patchBounds(const downloadRequest& request) {
  fetchBounds bounds{request.http, request.retry, "", request.progress};
  const auto end = shareEnd(*request.retry.windowEnd, kPatchShareNumerator, kPatchShareDenominator);
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  bounds.retry.windowEnd = end;
  bounds.http.deadline = end;
  bounds.passed = "patch: its share (" + std::to_string(std::max<std::int64_t>(ms, 0)) +
                  " ms) of the download window passed";
  return bounds;
}

// The kept base of `version`, open, when it is a regular file of its record's size. It is
// opened without blocking (a FIFO or a device put there returns at once) and never through
// a link; anything else there is removed. Its bytes are not hashed here: the signed digest
// of the result is the proof (baseRemovedIfChanged looks at the base after a wrong result).
Result<scopedFd> openedBase(const std::string& dataDirectory, const std::string& version) {
  const std::string recordPath = baseRecordPath(dataDirectory, version);
  const std::string imagePath = baseImagePath(dataDirectory, version);
  if (recordPath.empty()) return failWith("no kept base of " + bootstrap::printable(version));
  scopedFd image(::open(imagePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!image.valid() && errno == ENOENT) return failWith("no kept base of " + version);
  auto text = bootstrap::limited(recordPath, kRecordCap);
  auto record = text ? parsedBaseRecord(*text) : std::nullopt;
  struct stat info;
  const bool sound = image.valid() && record && record->version == version &&
                     ::fstat(image.fd, &info) == 0 && S_ISREG(info.st_mode) &&
                     info.st_size == record->size;
  if (!sound) {
    image.reset();
    (void)baseRemoved(dataDirectory, version);
    return failWith("kept base of " + version + " does not match its record; removed");
  }
  return image;
}

// Why no patch is tried at all, or "" when one may be.
std::string notEligible(const downloadRequest& request, const downloadPlace& place) {
  if (!request.delta) return request.noDelta;
  const deltaOffer& delta = *request.delta;
  if (baseKeepingOff(request.dataDirectory)) return "base keeping is off";
  const __int128 limit = static_cast<__int128>(request.offer.size) * delta.maxPercent;
  if (delta.bytes <= 0 || static_cast<__int128>(delta.bytes) * 100 >= limit)
    return "delta of " + std::to_string(delta.bytes) + " bytes is not under " +
           std::to_string(delta.maxPercent) + "% of the image's " +
           std::to_string(request.offer.size);
  // An earlier call that fell back to the full image continues it.
  auto validator = readFileIn(place, kValidatorFile, kRecordCap);
  struct stat info;
  const std::string partial(kPartialFile);
  if (validator && *validator &&
      ::fstatat(place.fd.fd, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_size > 0)
    return "a full download is under way";
  return {};
}

// After a result that is not the signed image: the base is removed when it no longer
// hashes to its record's digest (the patch is then not to blame). Only on that failure is
// the base read whole.
void baseRemovedIfChanged(const std::string& dataDirectory, const std::string& version,
                          const volatile int* cancel) {
  auto base = openedBase(dataDirectory, version);
  if (!base) return;  // removed already
  auto text = bootstrap::limited(baseRecordPath(dataDirectory, version), kRecordCap);
  auto record = text ? parsedBaseRecord(*text) : std::nullopt;
  if (!record) return;
  // A cancel while it is hashed leaves the base for the next call to judge.
  auto digest =
      cancelableDigest(base->fd, record->size + 1, baseImagePath(dataDirectory, version), cancel);
  if (digest &&
      (digest->Bytes != record->size || bootstrap::hexDigest(digest->SHA) != record->sha256)) {
    base->reset();
    (void)baseRemoved(dataDirectory, version);
  }
}

// What an application of the patch proved bad.
enum class applyBlame { none, patch, base };

// The call into the apply: the result's digest, or why it could not be made.
Result<bootstrap::streamDigest> applied(const downloadRequest& request, const downloadPlace& place,
                                        const scopedFd& base, const scopedFd& patch,
                                        const scopedFd& out, const std::string& outPath) {
  auto running = bootstrap::digestStarted();
  if (!running) return std::unexpected(running.error());
  const patchFiles files{base.fd,  baseImagePath(request.dataDirectory, request.delta->from),
                         patch.fd, place.directory + "/" + std::string(kPatchPartialFile),
                         out.fd,   outPath};
  RETURN_IF_ERROR(applyPatch(files, request.offer.size, request.http.cancel, *running));
  return bootstrap::digestFinished(*running);
}

// The result file, created afresh and rebuilt from the patch; its digest compared with
// the signed one; then flushed, renamed and recorded exactly as a full download is. Until
// the rename it has a name of its own: a process that dies half-way leaves nothing a full
// download would continue. `blame` says what a failure proved bad.
Status appliedAndCompleted(const downloadRequest& request, const downloadPlace& place,
                           const scopedFd& base, const scopedFd& patch, applyBlame& blame) {
  blame = applyBlame::none;
  RETURN_IF_ERROR(removeFileIn(place, kPartialFile));
  RETURN_IF_ERROR(removeFileIn(place, kValidatorFile));
  RETURN_IF_ERROR(removeFileIn(place, kPatchResultFile));
  const std::string name(kPatchResultFile);
  const std::string path = place.directory + "/" + name;
  scopedFd out(::openat(place.fd.fd, name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(systemError("open", path, errno));
  const auto withdrawn = [&](Error error) -> Status {
    out.reset();
    (void)removeFileIn(place, kPatchResultFile);
    return std::unexpected(std::move(error));
  };
  auto digest = applied(request, place, base, patch, out, path);
  if (cancelRequested(request.http.cancel))
    return withdrawn(bootstrap::makeError(downloadCanceled));
  if (!digest) {
    // The patch passed its listed digest; one the apply refuses is not fetched again.
    if (digest.error().message.starts_with("delta: ")) blame = applyBlame::patch;
    return withdrawn(digest.error());
  }
  const std::string made = bootstrap::hexDigest(digest->SHA);
  if (digest->Bytes != request.offer.size || made != request.offer.sha256) {
    // A patch of the listed bytes that rebuilds another image: the base, or the patch.
    blame = applyBlame::base;
    return withdrawn(bootstrap::makeError("delta: result differs from the signed image: signed " +
                                          request.offer.sha256 + ", made " + made));
  }
  return recordedComplete(place, out, kPatchResultFile, request.offer);
}

}  // namespace

Result<bool> imageFromDelta(const downloadRequest& request, const downloadPlace& place,
                            downloadReport& report) {
  // What an application killed half-way left: never a start for anything.
  RETURN_IF_ERROR(removeFileIn(place, kPatchResultFile));
  report.deltaReason = notEligible(request, place);
  if (!report.deltaReason.empty()) return false;
  auto base = openedBase(request.dataDirectory, request.delta->from);
  if (!base) {
    report.deltaReason = base.error().message;
    return false;
  }
  fetchCounts counts;
  auto patch = fileFetched(place, patchTarget(request), patchBounds(request), counts);
  report.deltaReceived = counts.received;
  if (!patch) {
    if (counts.canceled || cancelRequested(request.http.cancel))
      return bootstrap::failWith(downloadCanceled);
    report.deltaReason = patch.error().message;
    return false;
  }
  applyBlame blame = applyBlame::none;
  auto done = appliedAndCompleted(request, place, *base, patch->fd, blame);
  base->reset();
  if (!done && done.error().message == downloadCanceled) return std::unexpected(done.error());
  if (done || blame != applyBlame::none) {
    patch->fd.reset();
    (void)removeFileIn(place, kPatchPartialFile);
    (void)removeFileIn(place, kPatchValidatorFile);
  }
  if (blame == applyBlame::base)
    baseRemovedIfChanged(request.dataDirectory, request.delta->from, request.http.cancel);
  if (!done) {
    report.deltaReason = done.error().message;
    return false;
  }
  report.deltaUsed = true;
  report.deltaBytes = request.delta->bytes;
  return true;
}

}  // namespace client
