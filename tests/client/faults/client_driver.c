/*
 * A second instance of the application, as the tests start it: one library call, its
 * result on standard output.
 *   client_driver clear DATA APP
 *   client_driver create DATA APP MANIFEST SIGNATURE IMAGE
 *   client_driver start BOOTSTRAP JOB_DIRECTORY
 */
#include <stdio.h>
#include <string.h>

#include "holvirac/update_client.h"

int main(int argc, char **argv) {
  hvu_error error;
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
          "start BOOTSTRAP JOB_DIRECTORY\n");
  return 2;
}
