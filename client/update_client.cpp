// The C interface: arguments checked and converted, results copied into the caller's
// records, errors turned into a status and a message. Nothing here outlives a call.
#include "holvirac/update_client.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "c_boundary.h"
#include "clear_jobs.h"
#include "detached_start.h"
#include "job_creation.h"
#include "job_state.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "startup.h"

namespace {

using client::copyText;
using client::fail;
using client::guarded;
using client::succeed;

// A text argument, or nothing for a null pointer.
bool text(const char* argument, std::string& into) {
  // On a null pointer `into` is left as it was and false tells the caller to report
  // kMissingArgument.
  if (argument == nullptr) return false;
  into = argument;
  return true;
}

// Reported for every null pointer and also for a job directory that is not absolute, since
// jobDirectory folds both into one false.
constexpr std::string_view kMissingArgument = "missing argument";

void copyState(const client::jobState& from, hvu_state* to) {
  // Zeroing first leaves `version` empty when nothing is prepared and keeps any byte beyond the
  // copied text at zero.
  std::memset(to, 0, sizeof *to);
  to->exists = from.exists;
  copyText(to->phase, from.phase);
  to->prepared = from.prepared.has_value();
  if (from.prepared) copyText(to->version, *from.prepared);
  to->accepted = from.accepted;
  to->failed = from.failed;
  copyText(to->error, from.error);
  to->ended = from.ended;
  to->exit_status = from.exitStatus;
  to->exit_signal = from.exitSignal;
  copyText(to->message, from.message);
}

client::jobState stateOf(const hvu_state& from) {
  client::jobState state;
  state.exists = from.exists != 0;
  // strnlen stops at the field's size, so a field the caller filled without a terminating NUL is
  // read only up to that size and never past it.
  state.phase = std::string(from.phase, ::strnlen(from.phase, sizeof from.phase));
  // `version` is read only when `prepared` is nonzero; otherwise `state.prepared` stays empty
  // whatever the field holds.
  if (from.prepared)
    state.prepared = std::string(from.version, ::strnlen(from.version, sizeof from.version));
  state.accepted = from.accepted != 0;
  state.failed = from.failed != 0;
  state.error = std::string(from.error, ::strnlen(from.error, sizeof from.error));
  state.ended = from.ended != 0;
  state.exitStatus = from.exit_status;
  state.exitSignal = from.exit_signal;
  state.message = std::string(from.message, ::strnlen(from.message, sizeof from.message));
  return state;
}

// A job directory argument: an absolute path.
bool jobDirectory(const char* argument, std::string& into) {
  // An empty string fails too, because it does not start with '/'.
  return text(argument, into) && into.starts_with('/');
}

}  // namespace

extern "C" {

hvu_status hvu_create_job(const hvu_job_request* request, hvu_job* job, hvu_error* error) {
  return guarded(error, [&] {
    client::jobRequest r;
    // `request` and `job` are tested before anything reads through them, and all five request
    // fields must be non-null.
    if (request == nullptr || job == nullptr || !text(request->data_directory, r.dataDirectory) ||
        !text(request->app, r.app) || !text(request->manifest, r.manifest) ||
        !text(request->signature, r.signature) || !text(request->image, r.image))
      return fail(error, HVU_REFUSED, kMissingArgument);
    auto checked = client::checkJobRequest(r);
    if (!checked) {
      // A failure of the system while checking becomes HVU_FAILED; a request the check itself
      // rejects becomes HVU_REFUSED.
      return fail(error, checked.error().systemFailure ? HVU_FAILED : HVU_REFUSED,
                  checked.error().error.message);
    }
    // Checked before createJob, so no job is made whose directory the caller could not receive in
    // full: with a field of N bytes, paths of up to N-1 bytes pass.
    if (checked->directory.size() >= HVU_PATH_SIZE)
      return fail(error, HVU_REFUSED, "data directory path too long");
    auto created = client::createJob(*checked);
    if (!created) return fail(error, HVU_FAILED, created.error().message);
    copyText(job->id, created->id);
    copyText(job->directory, created->directory);
    return succeed(error);
  });
}

hvu_status hvu_start_bootstrap(const char* bootstrap, const char* job_directory, int64_t* pid,
                               hvu_error* error) {
  return guarded(error, [&] {
    std::string program, directory;
    if (!text(bootstrap, program) || !jobDirectory(job_directory, directory))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // A relative job directory was already refused above with kMissingArgument; a relative program
    // gets its own message.
    if (!program.starts_with('/'))
      return fail(error, HVU_REFUSED, "bootstrap path must be absolute");
    auto started = client::startDetached(
        program, {program, "-job", bootstrap::joinPath({directory, bootstrap::protocol::kJobFile})},
        directory);
    if (!started) {
      const std::string& message = started.error().message;
      // kAlreadyStarted must match the whole message, while kJobDirectoryHeld needs only to start
      // it; any other failure is HVU_FAILED.
      const hvu_status status = message == client::kAlreadyStarted               ? HVU_REFUSED
                                : message.starts_with(client::kJobDirectoryHeld) ? HVU_BUSY
                                                                                 : HVU_FAILED;
      return fail(error, status, message);
    }
    // `pid` may be null when the caller does not want the process id.
    if (pid != nullptr) *pid = *started;
    return succeed(error);
  });
}

hvu_status hvu_read_state(const char* job_directory, hvu_state* state, hvu_error* error) {
  return guarded(error, [&] {
    std::string directory;
    if (state == nullptr || !jobDirectory(job_directory, directory))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // readJobState gives a state with no error path, so reading always succeeds once the arguments
    // pass.
    copyState(client::readJobState(directory), state);
    return succeed(error);
  });
}

hvu_status hvu_wait_state(const char* job_directory, const hvu_state* last, hvu_state* next,
                          int timeout_ms, hvu_error* error) {
  return guarded(error, [&] {
    std::string directory;
    if (last == nullptr || next == nullptr || !jobDirectory(job_directory, directory))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // Compared as the caller sees it: cut to the fields' sizes.
    const client::jobState before = stateOf(*last);
    // Each candidate state goes through the same copy and cut as `last`, so a change only in bytes
    // past a field's size does not count; otherwise the call would return a `next` equal to `last`
    // and a caller passing it back would spin.
    auto differs = [&](const client::jobState& state) {
      hvu_state seen;
      copyState(state, &seen);
      return !(stateOf(seen) == before);
    };
    auto waited = client::waitJobState(directory, differs,
                                       std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
    // `next` is filled even on timeout, with the last state waitJobState read.
    copyState(waited.state, next);
    const bool changed = waited.changed;
    if (!changed) return fail(error, HVU_TIMEOUT, "no change");
    return succeed(error);
  });
}

hvu_status hvu_hand_off(const char* job_directory, hvu_error* error) {
  return guarded(error, [&] {
    std::string directory;
    if (!jobDirectory(job_directory, directory)) return fail(error, HVU_REFUSED, kMissingArgument);
    // A job with no prepared version is refused before anything is written; only a failing write
    // of the commit counts as HVU_FAILED.
    auto version = client::preparedVersion(directory);
    if (!version) return fail(error, HVU_REFUSED, version.error().message);
    if (auto written = client::writeCommit(directory, *version); !written)
      return fail(error, HVU_FAILED, written.error().message);
    return succeed(error);
  });
}

hvu_status hvu_cancel(const char* job_directory, hvu_error* error) {
  return guarded(error, [&] {
    std::string directory;
    if (!jobDirectory(job_directory, directory)) return fail(error, HVU_REFUSED, kMissingArgument);
    // Any failure to write the cancel request is HVU_FAILED; there is no refusal path beyond the
    // argument check.
    if (auto written = client::requestCancel(directory); !written)
      return fail(error, HVU_FAILED, written.error().message);
    return succeed(error);
  });
}

// Has no error record: a null `launch` is ignored, and `launch` is zeroed before any argument is
// read.
void hvu_classify_launch(int argc, const char* const* argv, hvu_launch* launch) {
  if (launch == nullptr) return;
  std::memset(launch, 0, sizeof *launch);
  try {
    std::vector<std::string> arguments;
    // A null `argv` gives no arguments, and a null entry becomes an empty string so that the
    // positions of the later arguments stay as they were.
    for (int i = 0; argv != nullptr && i < argc; ++i)
      arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto classified = client::classifyLaunch(arguments);
    // Any kind other than ticket or rollback maps to HVU_LAUNCH_NORMAL.
    launch->kind = classified.kind == client::launchKind::ticket     ? HVU_LAUNCH_TICKET
                   : classified.kind == client::launchKind::rollback ? HVU_LAUNCH_ROLLBACK
                                                                     : HVU_LAUNCH_NORMAL;
    copyText(launch->id, classified.id);
  } catch (...) {
    // A thrown exception leaves an all-zero record rather than one filled halfway.
    std::memset(launch, 0, sizeof *launch);
  }
}

hvu_status hvu_confirm_ready(const char* data_directory, const char* id,
                             const char* running_version, hvu_error* error) {
  return guarded(error, [&] {
    std::string data, job, version;
    if (!text(data_directory, data) || !text(id, job) || !text(running_version, version))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // The job directory is derived from the data directory and `id`; a refusal here, such as for
    // an `id` it does not accept, is HVU_REFUSED.
    auto directory = client::jobDirectoryOf(data, job);
    if (!directory) return fail(error, HVU_REFUSED, directory.error().message);
    // The running version must satisfy the job before "ready" is written, so a mismatch writes
    // nothing.
    if (auto checked = client::checkReadyVersion(*directory, version); !checked)
      return fail(error, HVU_REFUSED, checked.error().message);
    if (auto written = client::writeReady(*directory, version); !written)
      return fail(error, HVU_FAILED, written.error().message);
    return succeed(error);
  });
}

hvu_status hvu_read_failure(const char* data_directory, hvu_failure* failure, hvu_error* error) {
  return guarded(error, [&] {
    std::string data;
    if (failure == nullptr || !text(data_directory, data))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // Zeroed before reading, so a failing read still leaves the caller a defined record.
    std::memset(failure, 0, sizeof *failure);
    auto record = client::readFailure(data);
    if (!record) return fail(error, HVU_FAILED, record.error().message);
    failure->present = record->present;
    failure->unreadable = record->unreadable;
    copyText(failure->reason, record->reason);
    copyText(failure->version, record->version);
    failure->at_ms = record->atMs;
    return succeed(error);
  });
}

hvu_status hvu_version_failed(const char* data_directory, const char* version, int* failed,
                              hvu_error* error) {
  return guarded(error, [&] {
    std::string data, wanted;
    if (failed == nullptr || !text(data_directory, data) || !text(version, wanted))
      return fail(error, HVU_REFUSED, kMissingArgument);
    *failed = 0;
    auto record = client::readFailure(data);
    if (!record) return fail(error, HVU_FAILED, record.error().message);
    *failed = record->present && record->version == wanted;
    return succeed(error);
  });
}

hvu_status hvu_clear_ended_jobs(const char* data_directory, const char* app,
                                hvu_clear_report* report, hvu_error* error) {
  return guarded(error, [&] {
    std::string data, bundle;
    if (report == nullptr || !text(data_directory, data) || !text(app, bundle))
      return fail(error, HVU_REFUSED, kMissingArgument);
    // Zeroed before clearing starts, so a refusal leaves all counts at zero.
    std::memset(report, 0, sizeof *report);
    auto cleared = client::clearEndedJobs(data, bundle);
    if (!cleared) return fail(error, HVU_REFUSED, cleared.error().message);
    report->jobs_removed = cleared->jobsRemoved;
    report->jobs_kept = cleared->jobsKept;
    report->bundles_removed = cleared->bundlesRemoved;
    copyText(report->note, cleared->note);
    report->bundles_kept = cleared->bundlesKept;
    copyText(report->kept_note, cleared->keptNote);
    // The counts and notes are copied before a failure is reported, so with HVU_FAILED the report
    // still says what was removed and what was kept.
    if (cleared->failure) return fail(error, HVU_FAILED, cleared->failure->message);
    return succeed(error);
  });
}

}  // extern "C"
