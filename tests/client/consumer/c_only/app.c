/* A C-only application: a damaged failure record read, a job refused. Both calls run the
   library's C++ code (strings, allocation), so the program links only with the C++
   runtime. Exits 0 when both hold. */
#include <holvirac/update_client.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  hvu_failure failure;
  hvu_job_request request = {"relative", "/Applications/Holvirac.app", "/m", "/s", "/i"};
  hvu_job job;
  hvu_error error;
  if (argc != 2) return 2;
  if (hvu_read_failure(argv[1], &failure, &error) != HVU_OK || failure.present) {
    fprintf(stderr, "read failure: %s\n", error.message);
    return 1;
  }
  if (hvu_create_job(&request, &job, &error) != HVU_REFUSED ||
      strcmp(error.message, "invalid data directory") != 0) {
    fprintf(stderr, "create job: %s\n", error.message);
    return 1;
  }
  puts("ok C-only application");
  return 0;
}
