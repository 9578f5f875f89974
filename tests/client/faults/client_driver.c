/*
 * A second instance of the application, as the tests start it: one library call, its
 * result on standard output.
 *   client_driver clear DATA APP
 *   client_driver create DATA APP MANIFEST SIGNATURE IMAGE
 *   client_driver start BOOTSTRAP JOB_DIRECTORY
 *   client_driver busy DATA APP
 * With DRIVER_REPEAT=N the call is made N times (the last result is told). With
 * DRIVER_FORKS=FILE another thread forks helpers that do not exec, one after another, while
 * the calls are made; each keeps copies of every descriptor open at its fork and lives until
 * FILE exists (at most 60 s); with DRIVER_FORKS_AFTER=FILE2, only once FILE2 exists.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "holvirac/update_client.h"

static atomic_int callsOver;

static void *forkHelpers(void *endFile) {
  const char *after = getenv("DRIVER_FORKS_AFTER");
  struct stat seen;
  while (after != NULL && stat(after, &seen) != 0 && !atomic_load(&callsOver)) {
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  for (int helpers = 0; helpers < 200 && !atomic_load(&callsOver); ++helpers) {
    const pid_t helper = fork();
    if (helper == 0) {
      const int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      const struct timespec pause = {0, 20 * 1000 * 1000};
      struct stat info;
      for (int i = 0; i < 3000 && stat((const char *)endFile, &info) != 0; ++i)
        nanosleep(&pause, NULL);
      _exit(0);
    }
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static int call(int argc, char **argv);

int main(int argc, char **argv) {
  const char *forks = getenv("DRIVER_FORKS");
  const char *repeat = getenv("DRIVER_REPEAT");
  pthread_t forker;
  if (forks != NULL && pthread_create(&forker, NULL, forkHelpers, (void *)forks) != 0) return 3;
  int result = 0;
  const int output = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
  for (int i = repeat ? atoi(repeat) : 1; i > 0; --i) {
    fflush(stdout);
    if (dup2(i > 1 ? null : output, STDOUT_FILENO) < 0) return 3;
    result = call(argc, argv);
  }
  fflush(stdout);
  atomic_store(&callsOver, 1);
  if (forks != NULL) pthread_join(forker, NULL);
  return result;
}

static int call(int argc, char **argv) {
  hvu_error error;
  if (argc == 4 && strcmp(argv[1], "busy") == 0) {
    const hvu_status status = hvu_update_in_progress(argv[2], argv[3], &error);
    printf("status %d\nmessage %s\n", (int)status, error.message);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "clear") == 0) {
    hvu_clear_report report;
    const hvu_status status = hvu_clear_ended_jobs(argv[2], argv[3], &report, &error);
    printf(
        "status %d\nmessage %s\njobs_removed %d\njobs_kept %d\nbundles_removed %d\n"
        "bundles_kept %d\nnote %s\n",
        (int)status, error.message, report.jobs_removed, report.jobs_kept, report.bundles_removed,
        report.bundles_kept, report.note);
    return 0;
  }
  if (argc == 7 && strcmp(argv[1], "create") == 0) {
    const hvu_job_request request = {argv[2], argv[3], argv[4], argv[5], argv[6]};
    hvu_job job;
    const hvu_status status = hvu_create_job(&request, &job, &error);
    printf("status %d\nmessage %s\n", (int)status, error.message);
    if (status == HVU_OK) printf("directory %s\n", job.directory);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "start") == 0) {
    int64_t pid = 0;
    const hvu_status status = hvu_start_bootstrap(argv[2], argv[3], &pid, &error);
    printf("status %d\nmessage %s\npid %lld\n", (int)status, error.message, (long long)pid);
    return 0;
  }
  fprintf(stderr,
          "usage: client_driver clear DATA APP | create DATA APP MANIFEST SIGNATURE IMAGE | "
          "start BOOTSTRAP JOB_DIRECTORY | busy DATA APP\n");
  return 2;
}
