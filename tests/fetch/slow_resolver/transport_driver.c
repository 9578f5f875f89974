/*
 * One GET through the shipped transport in a process of its own, as the tests start it:
 *   transport_driver URL CA_FILE TOTAL_TIMEOUT_MS [CANCEL_ONCE]
 * TOTAL_TIMEOUT_MS 0 is no deadline; with CANCEL_ONCE, the cancel flag is set once a file of
 * that name exists. Prints "status S" and "message M" on standard output.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "holvirac/update_fetch.h"

static int cancel;
static int done;
static const char *cancelOnce;

static void *canceler(void *unused) {
  (void)unused;
  struct stat info;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE) && stat(cancelOnce, &info) != 0)
    nanosleep(&pause, NULL);
  __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  return NULL;
}

static int onBody(void *context, const void *bytes, size_t size) {
  (void)context, (void)bytes, (void)size;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: transport_driver URL CA_FILE TOTAL_TIMEOUT_MS [CANCEL_ONCE]\n");
    return 2;
  }
  cancelOnce = argc == 5 ? argv[4] : NULL;
  pthread_t thread;
  if (cancelOnce != NULL && pthread_create(&thread, NULL, canceler, NULL) != 0) return 1;
  hvu_http_request request = {argv[1], NULL, argv[2], 5000, 5000, &cancel, atoi(argv[3]), 0};
  hvu_http_sink sink = {NULL, NULL, onBody, {{0}}};
  hvu_error error = {{0}};
  const hvu_transport transport = hvu_curl_transport();
  const hvu_status status = transport.get(transport.context, &request, &sink, &error);
  printf("status %d\nmessage %s\n", (int)status, error.message);
  __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
  if (cancelOnce != NULL) pthread_join(thread, NULL);
  return 0;
}
