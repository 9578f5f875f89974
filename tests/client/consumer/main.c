/* Uses the installed library from C11: a failure record read back, a refused job, a ticket
   launch told apart. Prints one line per check and exits 0 when all hold. */
#include <holvirac/update_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int consumerCplusplusCheck(void);

static int check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok" : "FAILED", what);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  char data[1024], path[1200];
  hvu_error error;
  hvu_launch launch;
  hvu_job job;
  int failed = 0, bad = 0;
  const char *ticket[] = {"/A/Holvirac",
                          "--holvirac-update-ticket=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"};
  hvu_job_request request;
  FILE *record;

  if (argc != 2) return 2;
  snprintf(data, sizeof data, "%s", argv[1]);
  snprintf(path, sizeof path, "%s/updates", data);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/updates/mac", data);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/updates/mac/failure.json", data);
  record = fopen(path, "w");
  if (record == NULL) return 2;
  fputs("{\"reason\":\"startup_failed\",\"version\":\"1.1.0\"}", record);
  fclose(record);

  bad |= check(hvu_version_failed(data, "1.1.0", &failed, &error) == HVU_OK && failed == 1,
               "version 1.1.0 failed here");
  hvu_classify_launch(2, ticket, &launch);
  bad |= check(launch.kind == HVU_LAUNCH_TICKET, "ticket launch");
  request.data_directory = "relative";
  request.app = "/Applications/Holvirac.app";
  request.manifest = request.signature = request.image = "/nonexistent";
  bad |= check(hvu_create_job(&request, &job, &error) == HVU_REFUSED &&
                   strcmp(error.message, "invalid data directory") == 0,
               "relative data directory refused");
  bad |= check(consumerCplusplusCheck() == 0, "header used from C++");
  return bad ? EXIT_FAILURE : EXIT_SUCCESS;
}
