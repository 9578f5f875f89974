/*
 * Preloaded into a test's child process (LD_PRELOAD): a name resolver that never answers in
 * time. getaddrinfo for the name SLOW_NAME creates the file SLOW_PARKED and waits until the
 * file SLOW_RELEASE exists, then resolves 127.0.0.1 in its place; every other name is
 * resolved as usual. Built without sanitizers.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **result) {
  typedef int (*resolver)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  const resolver next = (resolver)dlsym(RTLD_NEXT, "getaddrinfo");
  const char *slow = getenv("SLOW_NAME");
  if (node == NULL || slow == NULL || strcmp(node, slow) != 0)
    return next(node, service, hints, result);
  const char *parked = getenv("SLOW_PARKED");
  const char *release = getenv("SLOW_RELEASE");
  if (parked != NULL) {
    const int fd = open(parked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  struct stat info;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (release != NULL && stat(release, &info) != 0) nanosleep(&pause, NULL);
  return next("127.0.0.1", service, hints, result);
}
