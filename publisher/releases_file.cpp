/*
 * Handles the parts of the releases file that need more than plain decoding. fillPatchFiles walks
 * the "deltas" of one release object, opens each patch named by "file" and measures its size and
 * SHA-256, and writes those into the release's deltas at the same index. It refuses figures that
 * disagree with the measurement and members it does not know. checkInstallIdGiven refuses a check
 * when no install identifier is given but the answer would depend on one.
 */
#include "releases_file.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "primitives/paths.h"
#include "primitives/printable.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

struct patchFile {
  std::string Path;
  std::int64_t Bytes = 0;
  std::string Sha256;
};

// The size and SHA-256 of a patch file; a patch is never larger than the largest image.
Result<patchFile> measuredPatch(const std::string& path) {
  // Asks for one byte past kLargestImage so that an oversized patch shows as Bytes above the limit
  // and is refused, instead of being silently cut to the limit.
  scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  auto digest = sha256Stream(fd.fd, kLargestImage + 1, path);
  if (!digest) return std::unexpected(digest.error());
  if (digest->Bytes > kLargestImage)
    return failWith(path + ": larger than " + std::to_string(kLargestImage) + " bytes");
  return patchFile{path, digest->Bytes, hexDigest(digest->SHA)};
}

// The patch file named by one delta object, when it names one.
Result<std::optional<std::string>> patchFileOf(const jsonValue& object, const std::string& where) {
  auto members = decodeObject(object);
  if (!members) return std::unexpected(wrapError(where, members.error()));
  std::optional<std::string> file;
  for (const auto& [name, member] : *members) {
    // Index 0 ("file") is the only member read here. The other four known names are passed over
    // and left to whatever decodes the delta itself, while -1, a name not in the list, is an
    // error.
    switch (jsonExactKeyIndex(name, {"file", "from", "url", "bytes", "sha256"})) {
      case 0: {
        std::string text;
        if (auto d = decodeString(member, text); !d) return std::unexpected(d.error());
        file = text;
        break;
      }
      case -1:
        return failWith(where + "unknown member \"" + printable(name) + "\"");
      default:
        break;
    }
  }
  return file;
}

}  // namespace

// Items of the "deltas" array are paired with r.Deltas by position, and the walk stops at the
// shorter of the two. Other members of the release object are ignored here.
Status fillPatchFiles(const jsonValue& releaseObject, client::release& r,
                      const std::string& releasesPath) {
  auto members = decodeObject(releaseObject);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, value] : *members) {
    if (name != "deltas") continue;
    auto items = decodeArray(value);
    if (!items) return std::unexpected(items.error());
    for (std::size_t i = 0; i < items->size() && i < r.Deltas.size(); ++i) {
      client::delta& d = r.Deltas[i];
      // Every error carries a prefix such as "releases.json: release 2.1: delta 1: ", with deltas
      // counted from 1.
      const std::string where = releasesPath + ": release " + printable(r.Version) + ": delta " +
                                std::to_string(i + 1) + ": ";
      auto file = patchFileOf((*items)[i], where);
      if (!file) return std::unexpected(file.error());
      if (!*file) continue;
      std::string path = **file;
      // A relative "file" is taken from the releases file's folder: with /srv/site/releases.json,
      // "2.1/from-2.0.zst" becomes /srv/site/2.1/from-2.0.zst, while an absolute path is used as
      // it is.
      if (!path.starts_with('/')) path = joinPath({dirPart(releasesPath), path});
      auto measured = measuredPatch(path);
      if (!measured) return std::unexpected(wrapError(where, measured.error()));
      // A Bytes of 0 or an empty Sha256 means the figure was not given; any figure that was given
      // must equal the measured one. Afterwards both always hold the measured values.
      if ((d.Bytes != 0 && d.Bytes != measured->Bytes) ||
          (!d.Sha256.empty() && d.Sha256 != measured->Sha256))
        return failWith(where + "bytes and sha256 differ from " + path);
      d.Bytes = measured->Bytes;
      d.Sha256 = measured->Sha256;
    }
  }
  return {};
}

Status checkInstallIdGiven(const client::feed& f, const std::string& channel,
                           const std::string& installed, const std::string& installId) {
  // The loop below returns at the first matching release. Releases at 0 or 100 per cent, pulled
  // ones and critical ones are skipped, because rollout does not depend on the identifier for
  // them.
  if (!installId.empty()) return {};
  for (const client::release& r : f.Releases) {
    if (r.Channel != channel || r.Pulled || r.Critical || r.Rollout <= 0 || r.Rollout >= 100)
      continue;
    if (!newer(r.Version, installed)) continue;
    return failWith("release " + printable(r.Version) + " is rolled out to " +
                    std::to_string(r.Rollout) +
                    " % of installs: give --install-id to see whether this one is among them");
  }
  return {};
}

}  // namespace bootstrap
