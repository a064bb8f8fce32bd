/* Fault-injecting library for the crash soak, loaded with LD_PRELOAD.
 *
 * It wraps write, pwrite, writev, fsync, fdatasync, rename and renameat2.
 * While the file named by QUOR_FAULT_CONTROL exists, a call on a regular file
 * or directory whose path starts with QUOR_FAULT_PATH fails with
 * QUOR_FAULT_PERMILLE per mille probability: writes and renames with ENOSPC or
 * EIO, syncs with EIO. A failed rename leaves both names as they were. Every injected
 * fault is reported on standard error as a line starting "[fault] ". Other
 * descriptors (sockets, logs) are never touched. Test-only code. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef int (*sync_fn)(int);

static __thread unsigned long long rng_state;

static unsigned next_random(void) {
  if (rng_state == 0) rng_state = (unsigned long long)getpid() * 2654435761ull + (unsigned long long)(size_t)&rng_state;
  rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
  return (unsigned)(rng_state >> 33);
}

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static int settings_given(void) {
  return getenv("QUOR_FAULT_CONTROL") && getenv("QUOR_FAULT_PATH") && getenv("QUOR_FAULT_PERMILLE");
}

/* Whether faults are switched on: the settings given and the control file
 * present. */
static int faults_on(void) { return settings_given() && access(getenv("QUOR_FAULT_CONTROL"), F_OK) == 0; }

/* Whether a call on the file at path should fail: it lies under the watched
 * path and the dice say so. */
static int dice_fail(const char* path) {
  const char* prefix = getenv("QUOR_FAULT_PATH");
  if (strncmp(path, prefix, strlen(prefix)) != 0) return 0;
  return (int)(next_random() % 1000) < atoi(getenv("QUOR_FAULT_PERMILLE"));
}

/* Whether this call on fd should fail: faults switched on, the descriptor a
 * file or directory under the watched path, and the dice say so. */
static int should_fail(int fd, char* path, size_t path_size) {
  if (!settings_given()) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  if (!faults_on()) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, path_size - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return dice_fail(path);
}

/* Whether a rename to target should fail. A relative target is taken from
 * the working directory. */
static int rename_should_fail(const char* target, char* path, size_t path_size) {
  if (!faults_on()) return 0;
  size_t used = 0;
  if (target[0] != '/') {
    if (!getcwd(path, path_size)) return 0;
    used = strlen(path);
    path[used++] = '/';
  }
  const size_t length = strlen(target);
  if (used + length >= path_size) return 0;
  memcpy(path + used, target, length + 1);
  return dice_fail(path);
}

static void report(const char* call, const char* error, const char* path) {
  char line[PATH_MAX + 64];
  const int n = snprintf(line, sizeof line, "[fault] %s %s %s\n", call, error, path);
  static write_fn real_write;
  if (!real_write) real_write = (write_fn)next_symbol("write");
  if (n > 0 && real_write) (void)real_write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static int write_errno(void) { return next_random() % 2 ? ENOSPC : EIO; }

ssize_t write(int fd, const void* data, size_t size) {
  static write_fn real;
  if (!real) real = (write_fn)next_symbol("write");
  char path[PATH_MAX];
  if (should_fail(fd, path, sizeof path)) {
    const int err = write_errno();
    report("write", err == ENOSPC ? "ENOSPC" : "EIO", path);
    errno = err;
    return -1;
  }
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)next_symbol("pwrite");
  char path[PATH_MAX];
  if (should_fail(fd, path, sizeof path)) {
    const int err = write_errno();
    report("pwrite", err == ENOSPC ? "ENOSPC" : "EIO", path);
    errno = err;
    return -1;
  }
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) { return pwrite(fd, data, size, offset); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static writev_fn real;
  if (!real) real = (writev_fn)next_symbol("writev");
  char path[PATH_MAX];
  if (should_fail(fd, path, sizeof path)) {
    const int err = write_errno();
    report("writev", err == ENOSPC ? "ENOSPC" : "EIO", path);
    errno = err;
    return -1;
  }
  return real(fd, iov, count);
}

static int failing_sync(const char* name, int fd) {
  char path[PATH_MAX];
  if (should_fail(fd, path, sizeof path)) {
    report(name, "EIO", path);
    errno = EIO;
    return -1;
  }
  return 0;
}

int fsync(int fd) {
  static sync_fn real;
  if (!real) real = (sync_fn)next_symbol("fsync");
  if (failing_sync("fsync", fd) != 0) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static sync_fn real;
  if (!real) real = (sync_fn)next_symbol("fdatasync");
  if (failing_sync("fdatasync", fd) != 0) return -1;
  return real(fd);
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);

static int failing_rename(const char* name, const char* target) {
  char path[PATH_MAX];
  if (rename_should_fail(target, path, sizeof path)) {
    const int err = write_errno();
    report(name, err == ENOSPC ? "ENOSPC" : "EIO", path);
    errno = err;
    return -1;
  }
  return 0;
}

int rename(const char* from, const char* to) {
  static rename_fn real;
  if (!real) real = (rename_fn)next_symbol("rename");
  if (failing_rename("rename", to) != 0) return -1;
  return real(from, to);
}

/* Only names relative to the working directory or absolute are checked: the
 * server passes AT_FDCWD. */
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static renameat2_fn real;
  if (!real) real = (renameat2_fn)next_symbol("renameat2");
  if ((to_dir == AT_FDCWD || to[0] == '/') && failing_rename("renameat2", to) != 0) return -1;
  return real(from_dir, from, to_dir, to, flags);
}
