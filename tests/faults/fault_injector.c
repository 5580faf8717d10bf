// A preloaded library that plays crash, power loss and full disk for the
// file-system changes a process makes under one directory. Every change
// there (an open for writing, a write, a flush, a rename, a removal, a new
// directory) gets the next number, counted from 1 across all threads; at the
// chosen number the process is killed (before or after the change), or that
// change and every later one fails with ENOSPC (removals still succeed, as on
// a full disk).
//
// Configured by the environment, read once at load:
//   FAULT_DIR          the directory whose changes count (absolute; required)
//   FAULT_KILL_BEFORE  N: SIGKILL instead of making change N
//   FAULT_KILL_AFTER   N: SIGKILL right after change N
//   FAULT_ENOSPC_FROM  N: changes N, N+1, ... fail with ENOSPC
//   FAULT_TRACE        a file that gets one line "N call path" per change
// The variables and the preload itself are taken out of the environment at
// load, so the programs this one starts run undisturbed.
//
// glibc's own functions call each other directly, not through the symbols
// interposed here, so the wrappers cover what programs call: the open and
// *at families, the temporary-file makers, fopen, and remove.
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): the C library reads it to declare RTLD_NEXT
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 65536

static char watched[PATH_MAX];
static size_t watched_length;
static long kill_before, kill_after, enospc_from;
static int trace_fd = -1;
static atomic_long changes;
// Descriptors opened on a path under the watched directory.
static atomic_char tracked[MAX_FDS];

static long number_from(const char* name) {
  const char* text = getenv(name);
  return text ? strtol(text, NULL, 10) : 0;
}

__attribute__((constructor)) static void configure(void) {
  const char* dir = getenv("FAULT_DIR");
  size_t length = dir ? strlen(dir) : 0;
  if (dir && dir[0] == '/' && length < sizeof watched) {
    memcpy(watched, dir, length + 1);
    watched_length = length;
    while (watched_length > 1 && watched[watched_length - 1] == '/') watched[--watched_length] = '\0';
  }
  kill_before = number_from("FAULT_KILL_BEFORE");
  kill_after = number_from("FAULT_KILL_AFTER");
  enospc_from = number_from("FAULT_ENOSPC_FROM");
  const char* trace = getenv("FAULT_TRACE");
  if (trace) trace_fd = (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* names[] = {"LD_PRELOAD",       "FAULT_DIR",         "FAULT_KILL_BEFORE",
                         "FAULT_KILL_AFTER", "FAULT_ENOSPC_FROM", "FAULT_TRACE"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) unsetenv(names[i]);
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int under_watched(const char* path) {
  if (watched_length == 0 || strncmp(path, watched, watched_length) != 0) return 0;
  return path[watched_length] == '\0' || path[watched_length] == '/';
}

// Whether `path`, taken relative to `dirfd`, names something under the
// watched directory. `resolved` gets the absolute path when it is known.
static int watched_at(int dirfd, const char* path, char* resolved) {
  if (watched_length == 0 || !path) return 0;
  resolved[0] = '\0';
  if (path[0] == '/') {
    if (snprintf(resolved, PATH_MAX, "%s", path) >= PATH_MAX) return 0;
    return under_watched(path);
  }
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 0;
    if (snprintf(resolved, PATH_MAX, "%s/%s", cwd, path) >= PATH_MAX) return 0;
    return under_watched(resolved);
  }
  if (dirfd < 0 || dirfd >= MAX_FDS || !atomic_load(&tracked[dirfd])) return 0;
  char link[64], dir[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(link, dir, sizeof dir - 1);
  dir[n > 0 ? n : 0] = '\0';
  if (snprintf(resolved, PATH_MAX, "%s/%s", dir, path) >= PATH_MAX) resolved[0] = '\0';
  return 1;
}

static int fd_watched(int fd) { return fd >= 0 && fd < MAX_FDS && atomic_load(&tracked[fd]); }

static void track(int fd, int on) {
  if (fd >= 0 && fd < MAX_FDS) atomic_store(&tracked[fd], (char)on);
}

static void fd_path(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_MAX - 1);
  out[n > 0 ? n : 0] = '\0';
}

// Numbers the change, writes its trace line and kills before it when asked.
// Returns the number; 0 when the change is to fail with ENOSPC instead.
static long begin_change(const char* call, const char* path, const char* second, int may_fail) {
  int saved = errno;
  long n = atomic_fetch_add(&changes, 1) + 1;
  if (trace_fd >= 0) {
    char line[3 * PATH_MAX];
    int length = second ? snprintf(line, sizeof line, "%ld %s %s %s\n", n, call, path, second)
                        : snprintf(line, sizeof line, "%ld %s %s\n", n, call, path);
    if (length > (int)sizeof line) length = (int)sizeof line;
    syscall(SYS_write, trace_fd, line, (size_t)length);
  }
  if (n == kill_before) syscall(SYS_kill, getpid(), SIGKILL);
  errno = saved;
  if (may_fail && enospc_from > 0 && n >= enospc_from) return 0;
  return n;
}

static void end_change(long n) {
  if (n == kill_after) syscall(SYS_kill, getpid(), SIGKILL);
}

static int opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  REAL(openat);
  char resolved[PATH_MAX];
  if (!watched_at(dirfd, path, resolved)) return real_openat(dirfd, path, flags, mode);
  long n = -1;
  if (opens_for_writing(flags)) {
    n = begin_change("open", resolved, NULL, 1);
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  int fd = real_openat(dirfd, path, flags, mode);
  track(fd, 1);
  if (n > 0) end_change(n);
  return fd;
}

// Whether an open's flags make it take a mode argument. The mode is read
// where va_start ran: the analyzer cannot follow a va_list handed on.
static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return do_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return do_openat(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takes_mode(flags) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return do_openat(dirfd, path, flags | O_LARGEFILE, mode);
}
int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return do_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, mode);
}

static FILE* do_fopen(const char* path, const char* mode, FILE* (*real)(const char*, const char*)) {
  char resolved[PATH_MAX];
  if (!watched_at(AT_FDCWD, path, resolved)) return real(path, mode);
  long n = -1;
  if (strpbrk(mode, "wa+")) {
    n = begin_change("fopen", resolved, NULL, 1);
    if (n == 0) {
      errno = ENOSPC;
      return NULL;
    }
  }
  FILE* file = real(path, mode);
  if (file) track(fileno(file), 1);
  if (n > 0) end_change(n);
  return file;
}
FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  return do_fopen(path, mode, real_fopen);
}
FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  return do_fopen(path, mode, real_fopen64);
}

// The temporary-file makers create the file inside glibc, out of reach of
// the open wrapper: the creation is numbered here.
static int do_mktemp(char* path, int suffix, int flags, int which) {
  REAL(mkstemp);
  REAL(mkostemp);
  REAL(mkstemps);
  REAL(mkostemps);
  char resolved[PATH_MAX];
  int watched_path = watched_at(AT_FDCWD, path, resolved);
  long n = -1;
  if (watched_path) {
    n = begin_change("mkstemp", resolved, NULL, 1);
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  int fd = which == 0   ? real_mkstemp(path)
           : which == 1 ? real_mkostemp(path, flags)
           : which == 2 ? real_mkstemps(path, suffix)
                        : real_mkostemps(path, suffix, flags);
  if (watched_path) track(fd, 1);
  if (n > 0) end_change(n);
  return fd;
}
int mkstemp(char* path) { return do_mktemp(path, 0, 0, 0); }
int mkostemp(char* path, int flags) { return do_mktemp(path, 0, flags, 1); }
int mkstemps(char* path, int suffix) { return do_mktemp(path, suffix, 0, 2); }
int mkostemps(char* path, int suffix, int flags) { return do_mktemp(path, suffix, flags, 3); }
int mkstemp64(char* path) { return do_mktemp(path, 0, 0, 0); }
int mkostemp64(char* path, int flags) { return do_mktemp(path, 0, flags, 1); }

int close(int fd) {
  REAL(close);
  track(fd, 0);
  return real_close(fd);
}
int fclose(FILE* file) {
  REAL(fclose);
  if (file) track(fileno(file), 0);
  return real_fclose(file);
}

// A change made through a descriptor opened under the watched directory.
#define FD_CHANGE(call, fd, failed_value, expression) \
  do {                                                \
    if (!fd_watched(fd)) return (expression);         \
    char path_[PATH_MAX];                             \
    fd_path(fd, path_);                               \
    long n_ = begin_change(call, path_, NULL, 1);     \
    if (n_ == 0) {                                    \
      errno = ENOSPC;                                 \
      return failed_value;                            \
    }                                                 \
    __typeof__(expression) result_ = (expression);    \
    end_change(n_);                                   \
    return result_;                                   \
  } while (0)

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  FD_CHANGE("write", fd, -1, real_write(fd, data, size));
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  FD_CHANGE("write", fd, -1, real_pwrite(fd, data, size, offset));
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite64);
  FD_CHANGE("write", fd, -1, real_pwrite64(fd, data, size, offset));
}
ssize_t writev(int fd, const struct iovec* vector, int count) {
  REAL(writev);
  FD_CHANGE("write", fd, -1, real_writev(fd, vector, count));
}
int fsync(int fd) {
  REAL(fsync);
  FD_CHANGE("fsync", fd, -1, real_fsync(fd));
}
int fdatasync(int fd) {
  REAL(fdatasync);
  FD_CHANGE("fsync", fd, -1, real_fdatasync(fd));
}
int syncfs(int fd) {
  REAL(syncfs);
  FD_CHANGE("syncfs", fd, -1, real_syncfs(fd));
}

// A change named by one or two paths.
static int path_change(const char* call, int watched_path, const char* path, const char* second, int may_fail,
                       long* n) {
  *n = -1;
  if (!watched_path) return 1;
  *n = begin_change(call, path, second, may_fail);
  if (*n == 0) {
    errno = ENOSPC;
    return 0;
  }
  return 1;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(renameat2);
  char a[PATH_MAX], b[PATH_MAX];
  int watched_a = watched_at(from_dir, from, a), watched_b = watched_at(to_dir, to, b);
  long n;
  if (!path_change("rename", watched_a || watched_b, a, b, 1, &n)) return -1;
  int result = real_renameat2(from_dir, from, to_dir, to, flags);
  if (n > 0) end_change(n);
  return result;
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, 0);
}
int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  char resolved[PATH_MAX];
  long n;
  if (!path_change("mkdir", watched_at(dirfd, path, resolved), resolved, NULL, 1, &n)) return -1;
  int result = real_mkdirat(dirfd, path, mode);
  if (n > 0) end_change(n);
  return result;
}
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  char resolved[PATH_MAX];
  long n;
  path_change(flags & AT_REMOVEDIR ? "rmdir" : "unlink", watched_at(dirfd, path, resolved), resolved, NULL, 0, &n);
  int result = real_unlinkat(dirfd, path, flags);
  if (n > 0) end_change(n);
  return result;
}
int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
int remove(const char* path) {
  char resolved[PATH_MAX];
  if (!watched_at(AT_FDCWD, path, resolved)) {
    REAL(remove);
    return real_remove(path);
  }
  struct stat info;
  int is_dir = lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
  return unlinkat(AT_FDCWD, path, is_dir ? AT_REMOVEDIR : 0);
}
