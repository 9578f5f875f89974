// Making a job directory from the downloaded files, as the bootstrap expects it.
#pragma once

#include <string>

#include "primitives/error.h"

namespace client {

struct jobRequest {
  std::string dataDirectory;
  std::string app;
  std::string manifest;
  std::string signature;
  std::string image;
};

// A request that passed every test the bootstrap would make of it, with its job file.
struct checkedRequest {
  jobRequest request;
  std::string id;
  std::string directory;  // DATA/updates/mac/ID
  std::string jobFile;    // the bytes of job.json
};

struct createdJob {
  std::string id;
  std::string directory;
};

// Refuses what the bootstrap would refuse, touching nothing: a data directory that is
// relative, missing or reached through a link ("invalid data directory"), an
// application path that is relative or not named Holvirac.app, a manifest over 65536
// bytes, a signature that is not 64 bytes, an input that is not a regular file, a job
// file over 16384 bytes. Draws the job's fresh ID.
[[nodiscard]] bootstrap::Result<checkedRequest> checkJobRequest(const jobRequest& request);

// Makes DATA/updates/mac/ID, moves the three files in (rename, or copy and then remove
// the source when they lie on another file system) and writes job.json last, atomically.
// On failure the files are back where they were and the job directory is gone.
[[nodiscard]] bootstrap::Result<createdJob> createJob(const checkedRequest& checked);

// A fresh version-4 UUID in lower case, from the system's random source.
[[nodiscard]] bootstrap::Result<std::string> freshId();

}  // namespace client
