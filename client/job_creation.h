// Making a job directory from the downloaded files, as the bootstrap expects it.
#pragma once

#include <expected>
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
  std::string directory;  // DATA/JOBS_FOLDER/ID
  std::string jobFile;    // the bytes of job.json
};

struct createdJob {
  std::string id;
  std::string directory;
};

// Why a request does not become a job: the request is refused, or a system call failed.
struct requestProblem {
  bootstrap::Error error;
  bool systemFailure = false;
};

// Refuses, touching nothing, a data directory or application path that is relative or
// not UTF-8, an application not named Holvirac.app, a manifest, signature or job file
// outside the protocol's sizes, an input that is not a regular file, and whatever the
// bootstrap's preflight would refuse before the start, with its messages and through its
// code: the data directory, a link on the way to the jobs folder, the application's
// place, kind and identifier, and last the application folder's lock held by a run
// ("another update of this application is in progress").
// A failing stat of an input, or of the lock, is a system failure. Draws the fresh ID.
[[nodiscard]] std::expected<checkedRequest, requestProblem> checkJobRequest(
    const jobRequest& request);

// Makes DATA/updates/mac/ID, moves the three files in (rename, or copy and then remove
// the source when they lie on another file system) and writes job.json last, atomically.
// Holds an exclusive flock on the job directory, close-on-exec, from just after its mkdir
// until it returns, so that a clean-up in another process leaves the job alone meanwhile.
// On failure the files are back where they were and the job directory is gone.
[[nodiscard]] bootstrap::Result<createdJob> createJob(const checkedRequest& checked);

// A fresh version-4 UUID in lower case, from the system's random source.
[[nodiscard]] bootstrap::Result<std::string> freshId();

}  // namespace client
