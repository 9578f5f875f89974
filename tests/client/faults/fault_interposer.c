/*
 * Preloaded into a test's child process (LD_PRELOAD): watches the file-system calls that
 * the process makes on paths below FAULT_ROOT, and, in that process only (its executable's
 * base name is FAULT_EXE), does one of three things:
 *   FAULT_LOG=FILE             appends "CALL PATH" for every such call;
 *   FAULT_CALL, FAULT_PATH,    fails the FAULT_NTH (1-based) call CALL on PATH with
 *   FAULT_NTH, FAULT_ERRNO     errno FAULT_ERRNO, and appends "fired" to FAULT_FIRED;
 *   FAULT_PARK_CALL,           before the first call CALL on PATH, creates FAULT_PARKED and
 *   FAULT_PARK_PATH            waits until FAULT_RELEASE exists, then makes the call; a
 *                              PATH that ends in "*" matches every path it begins.
 * A descriptor names what /proc/self/fd says of it: FAULT_ROOT "pipe:" watches the calls
 * on pipes ("write" is watched on descriptors only).
 * Built without sanitizers; descriptors are named through /proc/self/fd.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int active = -1; /* -1: not decided yet */
static const char *root;
static size_t rootLength;
static unsigned long seen; /* calls that matched FAULT_CALL and FAULT_PATH */
static int parked;

/* Decided once per process and cached in active. Without FAULT_ROOT or FAULT_EXE the process stays
   inactive for good. Otherwise the base name of /proc/self/exe must equal FAULT_EXE, so
   /usr/bin/client_driver is active for FAULT_EXE=client_driver. */
static int decideActive(void) {
  if (active >= 0) return active;
  active = 0;
  root = getenv("FAULT_ROOT");
  const char *exe = getenv("FAULT_EXE");
  if (root == NULL || exe == NULL) return active;
  rootLength = strlen(root);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return active;
  self[n] = '\0';
  const char *base = strrchr(self, '/');
  active = strcmp(base ? base + 1 : self, exe) == 0;
  return active;
}

/* Opens, writes and closes through raw syscalls rather than open and write, which this library
   replaces. A log line about a call under FAULT_ROOT therefore never re-enters intercept. */
static void appendLine(const char *file, const char *a, const char *b) {
  if (file == NULL) return;
  const int fd =
      (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[PATH_MAX + 64];
  const int length = snprintf(line, sizeof line, "%s %s\n", a, b);
  if (length > 0) (void)syscall(SYS_write, fd, line, (size_t)length);
  (void)syscall(SYS_close, fd);
}

/* Reads the link /proc/self/fd/N. For a pipe the kernel gives a name such as "pipe:[1234]", which
   is why FAULT_ROOT "pipe:" selects pipes. It returns -1 when the descriptor is not open or the
   link cannot be read. */
static int fdPath(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return -1;
  out[n] = '\0';
  return 0;
}

/* An absolute name is used as given. A relative one is joined to the working directory or to the
   directory descriptor's path, without normalising, so "a/../b" stays in the result. */
static int atPath(int dirFd, const char *name, char *out, size_t size) {
  if (name == NULL) return -1;
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
    return 0;
  }
  char dir[PATH_MAX];
  if (dirFd == AT_FDCWD) {
    if (getcwd(dir, sizeof dir) == NULL) return -1;
  } else if (fdPath(dirFd, dir, sizeof dir) != 0) {
    return -1;
  }
  snprintf(out, size, "%s/%s", dir, name);
  return 0;
}

/* A trailing '*' turns the pattern into a prefix test of the characters before it, so "pipe:*"
   matches "pipe:[1234]". Any other pattern must equal the path exactly. */
static int pathMatches(const char *path, const char *pattern) {
  const size_t n = strlen(pattern);
  if (n > 0 && pattern[n - 1] == '*') return strncmp(path, pattern, n - 1) == 0;
  return strcmp(path, pattern) == 0;
}

/* 0: make the call; otherwise the errno with which to fail it. */
static int intercept(const char *call, const char *path) {
  if (!decideActive() || path == NULL) return 0;
  /* Only a prefix compare: with root "/tmp/x" a path "/tmp/xy" is also watched. */
  if (strncmp(path, root, rootLength) != 0) return 0;
  appendLine(getenv("FAULT_LOG"), call, path);
  const char *parkCall = getenv("FAULT_PARK_CALL");
  const char *parkPath = getenv("FAULT_PARK_PATH");
  /* Parking happens at most once per process, because parked is set before waiting. It also comes
     before the fault check, so the parked call can still be failed once released. */
  if (!parked && parkCall && parkPath && strcmp(call, parkCall) == 0 &&
      pathMatches(path, parkPath)) {
    parked = 1;
    appendLine(getenv("FAULT_PARKED"), call, path);
    const char *release = getenv("FAULT_RELEASE");
    struct stat info;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    /* Polls every 10 ms with no time limit, through the raw syscall so that the replaced stat is
       not entered. Without FAULT_RELEASE it does not wait at all. */
    while (release && syscall(SYS_newfstatat, AT_FDCWD, release, &info, 0) != 0)
      nanosleep(&pause, NULL);
  }
  const char *faultCall = getenv("FAULT_CALL");
  const char *faultPath = getenv("FAULT_PATH");
  /* Unlike the park path, FAULT_PATH is compared exactly. seen counts only calls that match both.
     With FAULT_NTH=2 the second match fails, and the third and later pass because seen has moved
     beyond 2. */
  if (faultCall && faultPath && strcmp(call, faultCall) == 0 && strcmp(path, faultPath) == 0) {
    ++seen;
    const char *nth = getenv("FAULT_NTH");
    if (nth && strtoul(nth, NULL, 10) == seen) {
      appendLine(getenv("FAULT_FIRED"), call, path);
      /* Falls back to 5 when FAULT_ERRNO is unset. */
      return atoi(getenv("FAULT_ERRNO") ? getenv("FAULT_ERRNO") : "5");
    }
  }
  return 0;
}

/* Resolves the next definition of the same symbol, normally libc's, and casts it to the type of
   this wrapper. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int checkAt(const char *call, int dirFd, const char *name) {
  char path[PATH_MAX];
  return atPath(dirFd, name, path, sizeof path) == 0 ? intercept(call, path) : 0;
}

static int checkFd(const char *call, int fd) {
  char path[PATH_MAX];
  return fdPath(fd, path, sizeof path) == 0 ? intercept(call, path) : 0;
}

/* Returns -1 with errno set, the failure convention of every int- or ssize_t-returning wrapper
   below. */
#define FAIL_IF(expr)     \
  do {                    \
    const int e = (expr); \
    if (e) {              \
      errno = e;          \
      return -1;          \
    }                     \
  } while (0)

static mode_t modeOf(int flags, va_list arguments) {
  /* The mode argument exists only with O_CREAT or O_TMPFILE, so it is read only then. It is read
     as int because a variadic mode_t is promoted. */
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  /* All four open variants report "open", so one FAULT_CALL covers each of them. */
  FAIL_IF(checkAt("open", AT_FDCWD, path));
  return NEXT(open)(path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  FAIL_IF(checkAt("open", AT_FDCWD, path));
  return NEXT(open64)(path, flags, mode);
}
int openat(int dirFd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  FAIL_IF(checkAt("open", dirFd, path));
  return NEXT(openat)(dirFd, path, flags, mode);
}
int openat64(int dirFd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  FAIL_IF(checkAt("open", dirFd, path));
  return NEXT(openat64)(dirFd, path, flags, mode);
}
int stat(const char *path, struct stat *info) {
  FAIL_IF(checkAt("stat", AT_FDCWD, path));
  return NEXT(stat)(path, info);
}
int lstat(const char *path, struct stat *info) {
  FAIL_IF(checkAt("lstat", AT_FDCWD, path));
  return NEXT(lstat)(path, info);
}
int fstat(int fd, struct stat *info) {
  FAIL_IF(checkFd("fstat", fd));
  return NEXT(fstat)(fd, info);
}
int fstatat(int dirFd, const char *path, struct stat *info, int flags) {
  /* The call is named "lstat" or "stat" by its follow flag, so the fault settings treat it like
     lstat or stat. */
  FAIL_IF(checkAt((flags & AT_SYMLINK_NOFOLLOW) ? "lstat" : "stat", dirFd, path));
  return NEXT(fstatat)(dirFd, path, info, flags);
}
ssize_t read(int fd, void *buffer, size_t size) {
  FAIL_IF(checkFd("read", fd));
  return NEXT(read)(fd, buffer, size);
}
ssize_t write(int fd, const void *buffer, size_t size) {
  FAIL_IF(checkFd("write", fd));
  return NEXT(write)(fd, buffer, size);
}
int flock(int fd, int operation) {
  FAIL_IF(checkFd("flock", fd));
  return NEXT(flock)(fd, operation);
}
int dup(int fd) {
  FAIL_IF(checkFd("dup", fd));
  return NEXT(dup)(fd);
}
int unlinkat(int dirFd, const char *path, int flags) {
  /* Reported as "unlink" whether or not AT_REMOVEDIR is given. */
  FAIL_IF(checkAt("unlink", dirFd, path));
  return NEXT(unlinkat)(dirFd, path, flags);
}
int rename(const char *from, const char *to) {
  /* Only the source path is checked; the destination is never watched. */
  FAIL_IF(checkAt("rename", AT_FDCWD, from));
  return NEXT(rename)(from, to);
}
int mkdir(const char *path, mode_t mode) {
  FAIL_IF(checkAt("mkdir", AT_FDCWD, path));
  return NEXT(mkdir)(path, mode);
}
DIR *fdopendir(int fd) {
  /* The macro FAIL_IF returns -1, but this call signals failure with NULL, so the check is written
     out. */
  const int e = checkFd("opendir", fd);
  if (e) {
    errno = e;
    return NULL;
  }
  return NEXT(fdopendir)(fd);
}
struct dirent *readdir(DIR *stream) {
  /* A stream is named by the path of its descriptor, the directory that fdopendir was given. */
  const int e = checkFd("readdir", dirfd(stream));
  if (e) {
    errno = e;
    return NULL;
  }
  return NEXT(readdir)(stream);
}
struct dirent64 *readdir64(DIR *stream) {
  const int e = checkFd("readdir", dirfd(stream));
  if (e) {
    errno = e;
    return NULL;
  }
  return NEXT(readdir64)(stream);
}
