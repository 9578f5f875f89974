/*
 * Builds an image's published file name from the product name, version, architecture and optional
 * preview suffix.
 */
#include "verify/artifact_rules.h"

#include "build_config.h"

namespace bootstrap {

std::string artifactFileName(std::string_view version, std::string_view arch, bool preview) {
  std::string name(kProductName);
  name += '-';
  name += version;
  name += "-macOS-";
  name += arch;
  if (preview) name += "-preview";
  name += ".dmg";
  return name;
}

}  // namespace bootstrap
