// Making a job directory from the downloaded files, as the bootstrap expects it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// A job being made: DATA/updates/mac/.ID.making, until it is complete and renamed to ID.
// Its maker holds the lock of the file kMakerLock in it, unlinked before the rename, so
// that a copy of the lock kept by a fork of another thread locks nothing anyone opens.
inline constexpr std::string_view kMakingSuffix = ".making";
inline constexpr std::string_view kMakerLock = ".maker";
[[nodiscard]] std::string makingName(const std::string& id);
// True for the name of a job being made.
[[nodiscard]] bool isMakingName(std::string_view name);

// Whether the maker of the job being made, open as `makingFd`, still holds it: its lock
// file is there and locked.
[[nodiscard]] bool makerAtWork(int makingFd);

// Makes DATA/updates/mac/.ID.making, moves the three files in (rename, or copy and then
// remove the source when they lie on another file system), writes job.json, atomically,
// and renames the whole to DATA/updates/mac/ID: no clean-up or bootstrap ever sees a job
// half made, and the job itself is never locked (only kMakerLock, while it is made). On failure the
// files are back where they were and the directory made is gone.
[[nodiscard]] bootstrap::Result<createdJob> createJob(const checkedRequest& checked);

// A fresh version-4 UUID in lower case, from the system's random source.
[[nodiscard]] bootstrap::Result<std::string> freshId();

}  // namespace client
