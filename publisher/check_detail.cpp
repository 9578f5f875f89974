/*
 * Explains an "update version invalid" refusal. It rereads the job directory's manifest and
 * repeats the decode and version checks in order to find the one that failed. Every other refusal,
 * and a manifest that cannot be read, gets an empty detail.
 */
#include "check_detail.h"

#include "primitives/bounded_read.h"
#include "primitives/paths.h"
#include "primitives/printable.h"
#include "primitives/protocol.h"
#include "verify/manifest.h"
#include "verify/version.h"

namespace bootstrap {

std::string refusalDetail(const Error& refusal, const std::string& jobDirectory,
                          const std::string& installed) {
  if (refusal.message != "update version invalid") return "";
  auto bytes = limited(joinPath({jobDirectory, "manifest.json"}), protocol::kManifestCap);
  if (!bytes) return "";
  auto decoded = decodeManifest(*bytes);
  if (!decoded) return ": the manifest does not decode: " + decoded.error().message;
  const std::string version = printable(decoded->Version);
  if (!validVersion(decoded->Version))
    return ": manifest version \"" + version + "\" is not MAJOR.MINOR.PATCH";
  if (!validVersion(installed))
    return ": installed version \"" + printable(installed) + "\" is not MAJOR.MINOR.PATCH";
  // Both versions are valid by this point, so they are shown without quotes or printable.
  if (!newer(decoded->Version, installed))
    return ": manifest version " + version + " is not newer than the installed " + installed;
  // This is reached when decoding and the version rule both pass, as when too many artifacts made
  // selectedArtifact use the same message.
  return "";
}

}  // namespace bootstrap
