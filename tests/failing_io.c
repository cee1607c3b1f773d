// Preloaded into the program by the tests, to make the output file's I/O fail where no
// real disk can be made to fail on demand. It acts only on myFileOut.stl, and only as
// its environment asks:
//   FAILING_IO_WRITE_FROM=K  every write to the file from the K-th on fails with ENOSPC;
//   FAILING_IO_WRITE_ONLY=K  the K-th write to the file fails with ENOSPC, the rest succeed;
//   FAILING_IO_SHORT=K       the K-th write writes half its bytes and the next fails with
//                            ENOSPC, as a disk that fills and then has room again; the rest
//                            succeed;
//   FAILING_IO_RAISE=S,K     signal S is raised before the K-th write to the file;
//   FAILING_IO_ASK=K         before the K-th write, a byte is written on standard input, a
//                            terminal, and the program waits for one to be typed there
//                            (where none can come, that write fails);
//   FAILING_IO_BROKEN_PIPE=K the K-th write and those after it meet a pipe whose reader has
//                            gone: SIGPIPE is raised, and where it is ignored the write
//                            fails with EPIPE;
//   FAILING_IO_CLOSE=1       fclose really closes the file, then reports EIO;
//   FAILING_IO_NO_MEMORY=1   once the file is open, malloc fails with ENOMEM, as where
//                            memory has run out.
// It sees the writes of either C++ runtime: GNU's calls write, LLVM's fwrite.
// Whatever it is asked, it ends the run by SIGSYS, which no test expects, at what the
// program must never do: write the file through descriptor 0, 1 or 2, a standard stream's,
// or wait for the disk, by fsync, fdatasync, sync or syncfs.
// It is C, so that it brings no second C++ runtime into a program that has its own.

#define _GNU_SOURCE // NOLINT(bugprone-reserved-identifier): for RTLD_NEXT
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Whether a descriptor is open on the output file, by the path the kernel has for it.
static int isOutputFile(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0)
    return 0;
  target[n] = '\0';
  const char *name = strrchr(target, '/');
  return name != NULL && strcmp(name, "/myFileOut.stl") == 0;
}

// Whether any descriptor is open on the output file.
static int outputOpen(void) {
  for (int fd = 3; fd < 64; ++fd)
    if (isOutputFile(fd))
      return 1;
  return 0;
}

// Either C++ runtime's operator new gets its memory from malloc; a sanitizer's own does not.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): its own are reserved
void *malloc(size_t size) {
  static void *(*realMalloc)(size_t);
  if (realMalloc == NULL)
    *(void **)&realMalloc = dlsym(RTLD_NEXT, "malloc");
  if (getenv("FAILING_IO_NO_MEMORY") != NULL && outputOpen()) {
    errno = ENOMEM;
    return NULL;
  }
  return realMalloc(size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): its own are reserved
ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*realWrite)(int, const void *, size_t);
  static long writes;
  if (realWrite == NULL)
    *(void **)&realWrite = dlsym(RTLD_NEXT, "write");
  const char *from = getenv("FAILING_IO_WRITE_FROM");
  const char *only = getenv("FAILING_IO_WRITE_ONLY");
  const char *raised = getenv("FAILING_IO_RAISE");
  const char *shortened = getenv("FAILING_IO_SHORT");
  const char *broken = getenv("FAILING_IO_BROKEN_PIPE");
  const char *ask = getenv("FAILING_IO_ASK");
  if (isOutputFile(fd)) {
    if (fd <= 2)
      raise(SIGSYS);
    ++writes;
    int sig = 0;
    long at = 0;
    if (raised != NULL && sscanf(raised, "%d,%ld", &sig, &at) == 2 && writes == at)
      raise(sig);
    char typed = 0;
    if (ask != NULL && writes == atol(ask) && realWrite(0, "?", 1) == 1 && read(0, &typed, 1) < 0)
      return -1;
    if ((from != NULL && writes >= atol(from)) || (only != NULL && writes == atol(only)) ||
        (shortened != NULL && writes == atol(shortened) + 1)) {
      errno = ENOSPC;
      return -1;
    }
    if (broken != NULL && writes >= atol(broken)) {
      raise(SIGPIPE);
      errno = EPIPE;
      return -1;
    }
    if (shortened != NULL && writes == atol(shortened))
      return realWrite(fd, buf, count / 2);
  }
  return realWrite(fd, buf, count);
}

// LLVM's C++ runtime writes a file stream through the C library's stdio, whose own calls
// of write a preloaded one never sees. Its output to the file is buffered here instead, as
// the C library buffers it, and written through the write above when the stream is
// flushed or closed, or the run ends: a short write goes on with the rest, the first that
// fails ends the flush, and the buffer is emptied either way.
static char pending[BUFSIZ];
static size_t pendingLength;
static int pendingFd = -1;

static int writePending(void) {
  size_t done = 0;
  while (done < pendingLength) {
    const ssize_t n = write(pendingFd, pending + done, pendingLength - done);
    if (n < 0)
      break;
    done += (size_t)n;
  }
  const int failed = done < pendingLength;
  pendingLength = 0;
  return failed ? EOF : 0;
}

__attribute__((destructor)) static void writePendingAtExit(void) { writePending(); }

static int isOutputStream(FILE *stream) {
  return stream != NULL && fileno(stream) >= 0 && isOutputFile(fileno(stream));
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): its own are reserved
size_t fwrite(const void *buf, size_t size, size_t items, FILE *stream) {
  static size_t (*realFwrite)(const void *, size_t, size_t, FILE *);
  if (realFwrite == NULL)
    *(void **)&realFwrite = dlsym(RTLD_NEXT, "fwrite");
  if (!isOutputStream(stream) || size == 0 || size * items > sizeof pending)
    return realFwrite(buf, size, items, stream);
  if (pendingLength + size * items > sizeof pending && writePending() != 0)
    return 0;
  pendingFd = fileno(stream);
  memcpy(pending + pendingLength, buf, size * items);
  pendingLength += size * items;
  return items;
}

int fflush(FILE *stream) {
  static int (*realFflush)(FILE *);
  if (realFflush == NULL)
    *(void **)&realFflush = dlsym(RTLD_NEXT, "fflush");
  const int written = stream == NULL || isOutputStream(stream) ? writePending() : 0;
  const int flushed = realFflush(stream);
  return written != 0 ? EOF : flushed;
}

int fclose(FILE *stream) {
  static int (*realFclose)(FILE *);
  if (realFclose == NULL)
    *(void **)&realFclose = dlsym(RTLD_NEXT, "fclose");
  const int output = isOutputStream(stream);
  const int written = output ? writePending() : 0;
  const int fail = getenv("FAILING_IO_CLOSE") != NULL && output;
  const int result = realFclose(stream);
  if (written != 0)
    return EOF;
  if (fail && result == 0) {
    errno = EIO;
    return EOF;
  }
  return result;
}

// The program never waits for the disk: none of these is ever called. The C library's own
// names of their parameters are reserved, as write's are.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fsync(int fd) {
  (void)fd;
  return raise(SIGSYS);
}
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int fdatasync(int fd) {
  (void)fd;
  return raise(SIGSYS);
}
void sync(void) { raise(SIGSYS); }
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int syncfs(int fd) {
  (void)fd;
  return raise(SIGSYS);
}
