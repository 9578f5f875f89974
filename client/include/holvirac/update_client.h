/*
 * The application's side of the Holvirac update protocol, as a C library.
 *
 * Every public name begins with hvu_ (HVU_ for constants). Every buffer belongs to the
 * caller: results are written into fixed-size, zero-terminated fields of the records
 * below, and texts too long for their field are cut at a character boundary. Every call
 * that can fail returns an hvu_status and, when `error` is not NULL, writes a message
 * into it ("" on success).
 *
 * Threads and processes: the library keeps no state between calls and no global state;
 * every call may be made from any thread, and two instances of the application (or two
 * threads) may make any pair of calls at once, on the same data directory too. Calls on
 * one job directory see each other's files as the bootstrap sees them (each write is
 * whole). hvu_create_job makes a job under a name of its own, holding a lock of a file in
 * it, and hvu_clear_ended_jobs leaves such a job alone, and every job whose run it cannot
 * prove ended. No call leaves a lock held in the caller's process, so a fork of another
 * thread (without exec) keeps none. hvu_start_bootstrap, and the tool runs inside hvu_create_job
 * and hvu_clear_ended_jobs, only call async-signal-safe functions in the processes they fork
 * (between fork and exec, and in the library's own watcher and waiter processes, which do
 * not exec), so they are safe in a process with many threads. They get every child's
 * status from a process of their own, whatever the application does with SIGCHLD.
 *
 * Compiles as C11 and as C++.
 */
#ifndef HVU_UPDATE_CLIENT_H
#define HVU_UPDATE_CLIENT_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define HVU_API __attribute__((visibility("default")))
#else
#define HVU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version. MINOR grows when something is added (a call, a status, a member at
 * the end of a record), PATCH when only behaviour is mended, MAJOR when a program built for
 * an earlier version may no longer build or run unchanged. HVU_VERSION is
 * MAJOR * 10000 + MINOR * 100 + PATCH, for tests such as "#if HVU_VERSION >= 10300". The
 * README's changelog says what each version added: a switch over hvu_status compiled with
 * -Werror=switch, for one, needs a case for each status its version adds. */
#define HVU_VERSION_MAJOR 1
#define HVU_VERSION_MINOR 4
#define HVU_VERSION_PATCH 0
#define HVU_VERSION (HVU_VERSION_MAJOR * 10000 + HVU_VERSION_MINOR * 100 + HVU_VERSION_PATCH)

/* Field sizes, terminating zero included. */
#define HVU_ID_SIZE 37       /* a lower-case UUID */
#define HVU_PATH_SIZE 4096   /* longer paths are refused */
#define HVU_VERSION_SIZE 129 /* the bootstrap reads a marker of at most 128 bytes */
#define HVU_PHASE_SIZE 16
#define HVU_REASON_SIZE 32
#define HVU_MESSAGE_SIZE 2048

typedef enum hvu_status {
  HVU_OK = 0,
  HVU_REFUSED = 1, /* an argument, or the state of the job, does not allow the call */
  HVU_FAILED = 2,  /* a system call failed; the message names the operation and path */
  HVU_TIMEOUT = 3, /* hvu_wait_state: nothing changed within the time given */
  HVU_BUSY = 4     /* another instance is updating this application (or downloading this
                      update) right now: nothing was changed; ask again later */
} hvu_status;

typedef struct hvu_error {
  char message[HVU_MESSAGE_SIZE];
} hvu_error;

/* ---- 1. Creating a job ---------------------------------------------------------- */

typedef struct hvu_job_request {
  const char *data_directory; /* absolute, no symbolic link in it: the application's data */
  const char *app;            /* absolute path of the installed bundle, ".../Holvirac.app" */
  const char *manifest;       /* the downloaded files; moved into the job */
  const char *signature;
  const char *image;
} hvu_job_request;

typedef struct hvu_job {
  char id[HVU_ID_SIZE];          /* fresh lower-case UUID */
  char directory[HVU_PATH_SIZE]; /* DATA/updates/mac/ID */
} hvu_job;

/*
 * Makes DATA/updates/mac/ID and moves the three files in as "manifest.json",
 * "manifest.sig" and "update.dmg" (a rename on the same file system, otherwise a copy
 * and then the removal of the source), then writes "job.json" last, atomically, with
 * this process's ID as the parent. Refuses (HVU_REFUSED) before touching anything a data
 * directory or application path that is relative or not valid UTF-8 ("data directory is
 * not valid UTF-8", "application path is not valid UTF-8"), an application path not named
 * Holvirac.app, a manifest over 65536 bytes, a signature that is not 64 bytes, a download
 * that is not a regular file, a job file over 16384 bytes, and, with the bootstrap's own
 * messages, what its preflight would refuse: "invalid data directory" (missing, or a
 * symbolic link in it), "invalid job directory" (a link at "updates" or "updates/mac"),
 * "install Holvirac in Applications first" (missing, reached through a link, below
 * "/Volumes/" or translocated), "invalid installed application" (not a directory),
 * "unexpected installed application" (another bundle identifier), and "another update of
 * this application is in progress" (a run holds the application's folder). A system call
 * that fails, such as the stat of a download, gives HVU_FAILED, and so does a plutil that
 * cannot be run, with the reason ("plutil: fork/exec PATH: too many open files: "). The
 * job is made as DATA/updates/mac/.ID.making and renamed to ID whole; no lock of it
 * outlives the call, in this process or in a fork of another of its threads. On any
 * failure nothing is left behind and the files stay where they were. Start the bootstrap
 * right away: a job in which nothing changes for an hour before its bootstrap starts
 * counts as ended.
 */
HVU_API hvu_status hvu_create_job(const hvu_job_request *request, hvu_job *job, hvu_error *error);

/* ---- 2. Starting the bootstrap -------------------------------------------------- */

/*
 * Starts `bootstrap` (absolute path of mac-bootstrap inside the application's bundle)
 * with "-job JOB_DIRECTORY/job.json", detached: a small watcher process of the library's
 * own, in a session of its own, starts it with standard input and output on /dev/null
 * (neither holds the caller's output open), standard error through the watcher, and no
 * other descriptor but 3,
 * which holds the lock of the run's log and is passed on to nothing. Neither
 * is a child of the caller, so the caller has nothing to reap, and the caller's exit or a
 * signal to its process group reaches neither. The watcher passes what the bootstrap
 * writes on standard error on to the caller's
 * standard error as far as that takes it at once, dropping the rest (nothing the caller
 * does with its standard error holds the update up), keeps the first 65536 bytes in
 * JOB_DIRECTORY/bootstrap.log and, once the bootstrap has ended, records how in
 * JOB_DIRECTORY/bootstrap.end: hvu_read_state reports it. A killed watcher harms neither
 * the bootstrap nor the relaunched application: the bootstrap's standard error never
 * blocks nor raises SIGPIPE, and the application's three standard descriptors are
 * /dev/null. Returns once the bootstrap has been executed, whatever other threads of the
 * caller fork meanwhile: every lock of the start is taken in the library's own
 * processes, none in the caller's. `pid` (may be NULL) receives the bootstrap's process ID,
 * or -1 when the watcher was killed before it told it while the bootstrap runs.
 * Fails when the job directory cannot be opened, the log or the FIFO of its standard
 * error cannot be made or the program cannot be executed
 * ("fork/exec PATH: REASON"), or when the watcher was killed before it told and no
 * bootstrap runs ("bootstrap start not confirmed: its watcher ended before it reported,
 * and no bootstrap runs for this job"); refused while a bootstrap started for the same job
 * runs ("bootstrap already started for this job"); HVU_BUSY when another process held the
 * job directory's lock for 2 s ("job directory held by another process for 2 s: PATH").
 */
HVU_API hvu_status hvu_start_bootstrap(const char *bootstrap, const char *job_directory,
                                       int64_t *pid, hvu_error *error);

/* ---- 3. Watching ---------------------------------------------------------------- */

typedef struct hvu_state {
  int exists;                 /* 0: the job directory is gone (removed after success) */
  char phase[HVU_PHASE_SIZE]; /* "verifying", "mounting", "copying", "checking",
                                 "prepared", or "" before the first or when unreadable */
  int prepared;               /* 1: "prepared" holds the target version below */
  char version[HVU_VERSION_SIZE];
  int accepted;                 /* 1: the bootstrap has answered "commit" */
  int failed;                   /* 1: "error" exists: the run has failed and ended */
  char error[HVU_MESSAGE_SIZE]; /* the text of "error" */
  /*
   * How the bootstrap process ended, as the library's watcher of it (started by
   * hvu_start_bootstrap) recorded it. ended is 1 once the bootstrap runs no more; with
   * exists 1 and failed 0 that is a run that ended without a result: refused in its
   * preflight (a refusal writes nothing into a job directory that may be another run's),
   * killed, or started from a job it could not read.
   */
  int ended;
  int exit_status; /* its exit status, or -1: ended by a signal, or its end is unknown
                      because the watcher itself was killed */
  int exit_signal; /* the signal that ended it, or 0 */
  char message[HVU_MESSAGE_SIZE]; /* once ended: its line on standard error, as
                                     "bootstrap preflight failed: REASON": the last line of
                                     the log that begins "bootstrap preflight failed: " or
                                     "bootstrap failed: ", else the log's first line; with
                                     nothing recorded on a full file system "bootstrap ended
                                     unrecorded: no space left on device"; or "" */
} hvu_state;

/*
 * One look at the job directory. A file that is missing, too large, half-written, not a
 * regular file or unreadable counts as not there; reading never blocks.
 */
HVU_API hvu_status hvu_read_state(const char *job_directory, hvu_state *state, hvu_error *error);

/*
 * Looks again every 50 ms until the state differs from `*last`, then writes it into
 * `*next` and returns HVU_OK; after `timeout_ms` returns HVU_TIMEOUT with the latest
 * state in `*next`. `last` and `next` may be the same record.
 */
HVU_API hvu_status hvu_wait_state(const char *job_directory, const hvu_state *last, hvu_state *next,
                                  int timeout_ms, hvu_error *error);

/* ---- 4. Handing off, cancelling ------------------------------------------------- */

/*
 * Writes "commit" with exactly the bytes of "prepared", in one piece. Refused while
 * "prepared" is not there. Afterwards the application must exit within 45 seconds of
 * "prepared" for the update to go on.
 */
HVU_API hvu_status hvu_hand_off(const char *job_directory, hvu_error *error);

/* Creates the cancel marker; the bootstrap stops at its next check before the swap. */
HVU_API hvu_status hvu_cancel(const char *job_directory, hvu_error *error);

/* ---- 5. At start-up ------------------------------------------------------------- */

typedef enum hvu_launch_kind {
  HVU_LAUNCH_NORMAL = 0,
  HVU_LAUNCH_TICKET = 1,  /* started after an update: confirm readiness */
  HVU_LAUNCH_ROLLBACK = 2 /* started again after a failed update */
} hvu_launch_kind;

typedef struct hvu_launch {
  hvu_launch_kind kind;
  char id[HVU_ID_SIZE]; /* the job's ID for a ticket or rollback launch, else "" */
} hvu_launch;

/*
 * Tells the launch from the arguments: a ticket or rollback launch has exactly one
 * argument, "--holvirac-update-ticket=ID" or "--holvirac-update-rollback=ID" with ID a
 * lower-case UUID. Anything else is a normal launch.
 */
HVU_API void hvu_classify_launch(int argc, const char *const *argv, hvu_launch *launch);

/*
 * Writes "ready" with `running_version`, in one piece, into DATA/updates/mac/ID. Refused
 * when the job has no "prepared" or `running_version` is not exactly its content.
 */
HVU_API hvu_status hvu_confirm_ready(const char *data_directory, const char *id,
                                     const char *running_version, hvu_error *error);

/* ---- 6. Failed versions --------------------------------------------------------- */

typedef struct hvu_failure {
  int present;                    /* 0: there is no failure record */
  char reason[HVU_REASON_SIZE];   /* "startup_failed" or "preparation_failed" */
  char version[HVU_VERSION_SIZE]; /* the version that failed to install */
  int64_t at_ms;                  /* when, in ms since the Unix epoch: the record's "at",
                                     else the time the record was written */
  int unreadable;                 /* 1: a record is there but is damaged (empty, cut short,
                                     not an object, a member of the wrong type); `present`
                                     is then 0 and the fields above are empty */
} hvu_failure;

/*
 * Reads DATA/updates/mac/failure.json, the record of the last failed update. A damaged
 * record is HVU_OK with `unreadable` set: it names no version. HVU_FAILED is a system
 * call that failed (the record's folder cannot be searched, the file cannot be read).
 */
HVU_API hvu_status hvu_read_failure(const char *data_directory, hvu_failure *failure,
                                    hvu_error *error);

/*
 * Sets `*failed` to 1 when the failure record names `version` (byte for byte) as a
 * version that failed to install here, whatever the reason, else 0. Offer such a
 * version again only when the user asks for it. A damaged record names no version: the
 * answer is 0 and HVU_OK, so one bad record does not stop updates; the next failed
 * update replaces it whole.
 */
HVU_API hvu_status hvu_version_failed(const char *data_directory, const char *version, int *failed,
                                      hvu_error *error);

/* ---- 7. Clearing ended jobs ----------------------------------------------------- */

typedef struct hvu_clear_report {
  int jobs_removed;
  int jobs_kept; /* their run may still go on, or could not be examined */
  int bundles_removed;
  char note[HVU_MESSAGE_SIZE];      /* why nothing, or no sibling bundle, was removed; or "" */
  int bundles_kept;                 /* previous versions kept: see kept_note */
  char kept_note[HVU_MESSAGE_SIZE]; /* for the user: which previous versions were kept and
                                       why, "; " between them; or "" */
} hvu_clear_report;

/*
 * Removes the job directories in DATA/updates/mac whose run has provably ended: those
 * with "error", those with "bootstrap.end" (written once the bootstrap has ended), those
 * whose run log neither the watcher nor the bootstrap holds locked any more, and
 * those in which nothing has changed for an hour while no bootstrap holds the folder of
 * their application (the update lock beside it that a running bootstrap holds is free).
 * A job that hvu_create_job is still making is left alone. It holds no lock while it works
 * (each is probed for an instant) and gives way to an update that starts meanwhile. It also removes
 * this application's sibling bundles left beside `app` by an interrupted run: staging and failed
 * bundles, and a previous bundle (.Holvirac-previous-ID.app) only while its job directory still
 * holds a "ready" equal to its "prepared". Any other previous bundle may be the last version known
 * to start, after an update interrupted between the swap and readiness: it is kept and reported in
 * `bundles_kept` and `kept_note`. Siblings are left alone while an update of `app` runs. All this
 * only while `app` holds a complete bundle whose identifier reads back correctly: otherwise it
 * removes nothing and says why in `note`, since a sibling may then hold the only copy of the
 * application. With such a bundle it also removes the kept bases (DATA/updates/base) of every
 * version but the one `app` holds and those that jobs at work install (none while such a job's
 * version cannot be read), and all of them while DATA/updates/no-kept-base exists. Refuses
 * (HVU_REFUSED) a data directory that is relative or reached through a symbolic link ("invalid data
 * directory") and a link at "updates" or "updates/mac" ("invalid job directory"); removal never
 * follows a symbolic link. What cannot be read is kept: a system call that fails, on a listing, a
 * file that tells whether a run ended, or a removal, does not stop the rest, and the first such
 * failure is returned (HVU_FAILED) after all the rest was done.
 */
HVU_API hvu_status hvu_clear_ended_jobs(const char *data_directory, const char *app,
                                        hvu_clear_report *report, hvu_error *error);

/*
 * Answers whether an update of the application at `app` (whose data directory is
 * `data_directory`) is in progress, before a second instance checks, downloads or makes a
 * job for nothing: HVU_BUSY, with what is at work in the message, when a bootstrap holds
 * the application folder's update lock ("another update of this application is in
 * progress"), when a job under DATA/updates/mac is being made, or is one for `app` whose
 * run has not provably ended (no "error", no end record, its run log still locked, a change
 * within the last hour: "an update job is in progress: PATH"), or when a download under
 * DATA/updates/downloads is held by its download ("a download of an update is in progress: PATH");
 * HVU_OK when none is. It changes nothing: each lock is taken for an instant and given back.
 * HVU_REFUSED for the arguments hvu_create_job refuses ("invalid data directory", "invalid
 * application path"), HVU_FAILED when something cannot be read. The answer holds for the moment of
 * the call only.
 */
HVU_API hvu_status hvu_update_in_progress(const char *data_directory, const char *app,
                                          hvu_error *error);

#ifdef __cplusplus
}
#endif

#endif /* HVU_UPDATE_CLIENT_H */
