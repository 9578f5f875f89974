/*
 * Reads the job file up to a size cap and decodes its id, app, data and parent members. It then
 * checks the field shapes, the data directory, that the job file sits in that job's directory, and
 * the installed application. load runs these steps in that order and returns the first refusal,
 * each step with its own short message. The application checks also run apart from load, as the
 * header describes.
 */
#include "intake/preflight.h"

#include <sys/stat.h>

#include <cerrno>

#include "build_config.h"
#include "primitives/bounded_read.h"
#include "primitives/bundle_properties.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/uuid.h"

namespace bootstrap {

namespace {

std::string bundleName() { return std::string(kProductName) + ".app"; }

// True when resolving every link of `path` gives exactly its lexically cleaned form.
bool resolvesToItself(const std::string& path, std::string* resolved = nullptr) {
  auto result = resolveSymlinks(path);
  // Any link along the path makes the resolved form differ from the cleaned one and refuses it;
  // resolved is written only on success.
  if (!result || *result != cleanPath(path)) return false;
  if (resolved) *resolved = *result;
  return true;
}

// A NUL byte would make the system see a shorter path than the checks looked at.
bool usablePath(const std::string& path) {
  return path.starts_with('/') && path.find('\0') == std::string::npos;
}

bool validFields(const job& j) {
  // Parent must be above 1, and app must be absolute and named exactly the product name plus
  // ".app".
  return uuidValid(j.ID) && j.Parent > 1 && usablePath(j.Data) && usablePath(j.App) &&
         baseName(j.App) == bundleName();
}

}  // namespace

Result<job> decodeJob(std::string_view bytes) {
  auto parsed = parseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto members = decodeObject(*parsed);
  if (!members) return std::unexpected(members.error());
  job decoded;
  // Members in order, so that a repeated member is decoded again over the earlier value.
  for (const auto& [name, value] : *members) {
    // Names are matched through jsonKeyIndex, and any name it does not match is skipped. A matched
    // member of the wrong type refuses the whole job.
    switch (jsonKeyIndex(name, {"id", "app", "data", "parent"})) {
      case 0:
        RETURN_IF_ERROR(decodeString(value, decoded.ID));
        break;
      case 1:
        RETURN_IF_ERROR(decodeString(value, decoded.App));
        break;
      case 2:
        RETURN_IF_ERROR(decodeString(value, decoded.Data));
        break;
      case 3:
        RETURN_IF_ERROR(decodeInt64(value, decoded.Parent));
        break;
      default:
        break;
    }
  }
  return decoded;
}

Result<std::string> checkedDataDirectory(const std::string& data) {
  std::string resolved;
  if (!resolvesToItself(data, &resolved)) return failWith("invalid data directory");
  return resolved;
}

namespace {

// "invalid job directory" unless the directory of the job file resolves to exactly the
// job directory of `resolvedData` and `id`, and the job file is named job.json.
Result<std::string> checkedJobDirectory(const std::string& resolvedData, const std::string& id,
                                        const std::string& jobPath) {
  // Built from the resolved data directory so that it can be compared with the resolved directory
  // of the job file. Only that directory is resolved; the file's name is compared as given.
  std::string directory = joinPath({resolvedData, protocol::kJobsFolder, id});
  auto jobFileDirectory = resolveSymlinks(dirPart(jobPath));
  if (!jobFileDirectory || *jobFileDirectory != directory ||
      baseName(jobPath) != protocol::kJobFile) {
    return failWith("invalid job directory");
  }
  return directory;
}

}  // namespace

Status checkedApplicationPlace(const std::string& app) {
  std::string resolved;
  // Both tests look at the resolved path: an application run from a mounted volume or from a
  // translocated copy is refused.
  if (!resolvesToItself(app, &resolved) || resolved.starts_with("/Volumes/") ||
      resolved.find("/AppTranslocation/") != std::string::npos) {
    return failWith("install Holvirac in Applications first");
  }

  struct stat st;
  // lstat does not follow a final link, so the path given must itself be a directory.
  if (::lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return failWith("invalid installed application");
  }
  return {};
}

Result<Status> checkedIdentifier(const std::string& app) {
  auto identifier = plistAnswer(app, "CFBundleIdentifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  // Another identifier is the inner refusal, while a failure to run plutil has already gone out as
  // the outer error.
  if (*identifier != kBundleIdentifier) return Status(failWith("unexpected installed application"));
  return Status();
}

Status checkedApplication(const std::string& app) {
  RETURN_IF_ERROR(checkedApplicationPlace(app));
  auto identifier = checkedIdentifier(app);
  // Both levels collapse into the one Status, so a runner error and an identifier refusal look
  // alike to the caller.
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  return *identifier;
}

// cleanPath drops a trailing "/" first, so "/Applications/A.app/" gives "/Applications".
std::string applicationFolder(const std::string& app) { return dirPart(cleanPath(app)); }

Result<validatedJob> load(const std::string& jobPath) {
  // The file is read only up to kJobFileCap, and a failed read returns its own error unchanged.
  auto bytes = limited(jobPath, protocol::kJobFileCap);
  if (!bytes) return std::unexpected(bytes.error());

  auto decoded = decodeJob(*bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const job& fields = *decoded;

  // Field shapes are checked before any lookup on the file system.
  if (!validFields(fields)) return failWith("invalid job");
  auto data = checkedDataDirectory(fields.Data);
  if (!data) return std::unexpected(data.error());
  auto directory = checkedJobDirectory(*data, fields.ID, jobPath);
  if (!directory) return std::unexpected(directory.error());
  // The application is checked last, after the job directory has been confirmed.
  RETURN_IF_ERROR(checkedApplication(fields.App));
  return validatedJob{fields, std::move(*directory)};
}

}  // namespace bootstrap
