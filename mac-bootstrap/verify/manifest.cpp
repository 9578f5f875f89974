#include "verify/manifest.h"

#include <cstddef>

#include "primitives/json.h"

namespace bootstrap {
namespace {

Error wrongType(std::string_view what) {
  return makeError(std::string("json: ") + std::string(what) + " is not an object");
}

// Decodes one object over `record`: matched members overwrite, null leaves the field,
// unknown members are skipped.
Status decodeArtifact(const jsonValue& value, artifact& record) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::Object) return std::unexpected(wrongType("artifact"));
  for (const auto& [name, member] : value.members) {
    if (jsonNameMatches(name, "arch")) {
      RETURN_IF_ERROR(decodeString(member, record.Arch));
    } else if (jsonNameMatches(name, "file")) {
      RETURN_IF_ERROR(decodeString(member, record.File));
    } else if (jsonNameMatches(name, "bytes")) {
      RETURN_IF_ERROR(decodeInt64(member, record.Bytes));
    } else if (jsonNameMatches(name, "sha256")) {
      RETURN_IF_ERROR(decodeString(member, record.SHA));
    }
  }
  return {};
}

// A repeated "artifacts" decodes its elements over the records already at those
// indices and then cuts the list to its own length.
Status decodeArtifacts(const jsonValue& value, std::vector<artifact>& list) {
  if (value.kind == jsonValue::Kind::Null) {
    list.clear();
    return {};
  }
  if (value.kind != jsonValue::Kind::Array)
    return std::unexpected(makeError("json: artifacts is not an array"));
  list.resize(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    RETURN_IF_ERROR(decodeArtifact(value.items[i], list[i]));
  }
  return {};
}

}  // namespace

Result<manifest> decodeManifest(std::string_view bytes) {
  auto parsed = parseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  manifest decoded;
  const jsonValue& root = *parsed;
  if (root.kind == jsonValue::Kind::Null) return decoded;
  if (root.kind != jsonValue::Kind::Object) return std::unexpected(wrongType("manifest"));
  for (const auto& [name, member] : root.members) {
    if (jsonNameMatches(name, "version")) {
      RETURN_IF_ERROR(decodeString(member, decoded.Version));
    } else if (jsonNameMatches(name, "artifacts")) {
      RETURN_IF_ERROR(decodeArtifacts(member, decoded.Artifacts));
    }
  }
  return decoded;
}

}  // namespace bootstrap
