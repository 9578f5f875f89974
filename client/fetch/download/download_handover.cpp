#include "download/download_handover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "download/download_image_check.h"
#include "download/download_store.h"
#include "kept_base.h"
#include "primitives/hex.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "verify/verified.h"

namespace client {
namespace {

using bootstrap::Status;
namespace protocol = bootstrap::protocol;

handOver refused(std::string message) {
  return handOver{HVU_REFUSED, bootstrap::makeError(std::move(message)), {}};
}

handOver failed(bootstrap::Error error) { return handOver{HVU_FAILED, std::move(error), {}}; }

// The signed manifest in the directory, the record and the image all name the same release.
Status agrees(const downloadPlace& place, const completeDownload& record, std::string_view keyPem) {
  const auto mismatch = [&] {
    return bootstrap::failWith("download record does not match its files");
  };
  auto manifest = readFileIn(place, protocol::kManifestFile, protocol::kManifestCap);
  auto signature = readFileIn(place, protocol::kSignatureFile, protocol::kSignatureCap);
  if (!manifest || !signature || !*manifest || !*signature) return mismatch();
  auto decoded = bootstrap::signedManifest(**manifest, **signature, keyPem);
  if (!decoded) return mismatch();
  auto image = bootstrap::selectedArtifact(*decoded);
  if (!image || decoded->Version != record.version || image->Bytes != record.size ||
      bootstrap::hexLowered(image->SHA) != record.sha256)
    return mismatch();
  // The image itself, hashed whole: bytes of the same size put there after the download
  // was verified are not handed over.
  auto digest = imageDigestIn(place, protocol::kImageFile, record.size);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != record.sha256) return mismatch();
  return {};
}

// Removes the handed-over directory, whose lock this call holds, then every other one no
// download holds. What cannot be removed stays for a later hand-over.
void cleared(const std::string& dataDirectory, downloadPlace place) {
  const std::string downloads = bootstrap::joinPath({dataDirectory, kDownloadsFolder});
  const int parent = bootstrap::openDirectory(downloads);
  if (parent >= 0) {
    bootstrap::scopedFd parentFd(parent);
    (void)bootstrap::removeDirectoryAt(parentFd.fd, bootstrap::baseName(place.directory),
                                       place.directory, bootstrap::makeError("not a directory"));
  }
  place.fd.reset();
  (void)clearEndedDownloads(dataDirectory);
}

}  // namespace

handOver handedOver(const std::string& dataDirectory, const std::string& app,
                    const std::string& downloadDirectory, std::string_view keyPem) {
  if (!dataDirectory.starts_with('/')) return refused("invalid data directory");
  const std::string name = bootstrap::baseName(downloadDirectory);
  const std::string expected = bootstrap::joinPath({dataDirectory, kDownloadsFolder, name});
  if (name == "." || name == ".." || name == "/" ||
      bootstrap::cleanPath(downloadDirectory) != expected)
    return refused("not a download directory of " + dataDirectory + ": " + downloadDirectory);
  auto place = lockedExistingPlace(expected);
  if (!place) {
    if (place.error().message == downloadLockHeld)
      return handOver{HVU_BUSY, bootstrap::makeError(downloadLockHeld), {}};
    return failed(place.error());
  }
  auto record = readFileIn(*place, kCompleteRecord, 1024);
  if (!record) return failed(record.error());
  if (!*record) return refused("download not complete: " + expected);
  auto parsed = parsedCompleteRecord(**record);
  if (!parsed) return refused("download record does not match its files");
  if (auto same = agrees(*place, *parsed, keyPem); !same) {
    if (same.error().message != "download record does not match its files")
      return failed(same.error());
    return refused(same.error().message);
  }

  const std::string manifest = expected + "/" + std::string(protocol::kManifestFile);
  const std::string signature = expected + "/" + std::string(protocol::kSignatureFile);
  const std::string image = expected + "/" + std::string(protocol::kImageFile);
  hvu_job_request request{dataDirectory.c_str(), app.c_str(), manifest.c_str(), signature.c_str(),
                          image.c_str()};
  handOver result;
  hvu_error error{};
  result.status = hvu_create_job(&request, &result.job, &error);
  if (result.status != HVU_OK) {
    result.error = bootstrap::makeError(error.message);
    return result;
  }
  // The verified image becomes the base the next release's patch applies to, linked from
  // the job only once the job exists: a clear in another instance then always sees the job
  // at work beside the base. A refused hand-over keeps and removes no base (another
  // instance's update may need the one there). One that could not keep it still stands
  // (the next update is then a full download).
  if (!baseKeepingOff(dataDirectory)) {
    bootstrap::scopedFd job(bootstrap::openDirectory(result.job.directory));
    if (job.valid())
      (void)baseKept(dataDirectory, job.fd, std::string(protocol::kImageFile),
                     std::string(result.job.directory) + "/" + std::string(protocol::kImageFile),
                     {parsed->version, parsed->size, parsed->sha256});
  }
  cleared(dataDirectory, std::move(*place));
  return result;
}

}  // namespace client
