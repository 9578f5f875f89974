#include "verify/manifest.h"

#include <cstddef>

#include "primitives/json.h"

namespace bootstrap {
namespace {

// Decodes one object over `record`, so a repeated element or member overwrites only what
// it names.
Status decodeArtifact(const jsonValue& value, artifact& record) {
  auto members = decodeObject(value);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, member] : *members) {
    switch (jsonKeyIndex(name, {"arch", "file", "bytes", "sha256"})) {
      case 0:
        RETURN_IF_ERROR(decodeString(member, record.Arch));
        break;
      case 1:
        RETURN_IF_ERROR(decodeString(member, record.File));
        break;
      case 2:
        RETURN_IF_ERROR(decodeInt64(member, record.Bytes));
        break;
      case 3:
        RETURN_IF_ERROR(decodeString(member, record.SHA));
        break;
      default:
        break;
    }
  }
  return {};
}

// Elements at indices that already hold a record are decoded over it; the list then
// takes the new length.
Status decodeArtifacts(const jsonValue& value, std::vector<artifact>& list) {
  auto items = decodeArray(value);
  if (!items) return std::unexpected(items.error());
  list.resize(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    RETURN_IF_ERROR(decodeArtifact((*items)[i], list[i]));
  }
  return {};
}

}  // namespace

Result<manifest> decodeManifest(std::string_view bytes) {
  auto parsed = parseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto members = decodeObject(*parsed);
  if (!members) return std::unexpected(members.error());
  manifest decoded;
  for (const auto& [name, member] : *members) {
    switch (jsonKeyIndex(name, {"version", "artifacts"})) {
      case 0:
        RETURN_IF_ERROR(decodeString(member, decoded.Version));
        break;
      case 1:
        RETURN_IF_ERROR(decodeArtifacts(member, decoded.Artifacts));
        break;
      default:
        break;
    }
  }
  return decoded;
}

}  // namespace bootstrap
