// SPDX-License-Identifier: Apache-2.0
// Host stand-in for libcutils' atrace calls. When the environment variable
// TOVRA_TRACE_MARKER names a file, usually a tracefs instance's
// trace_marker, every tag is on and each call writes one line of the
// platform's trace-marker text ("B|pid|name", "E|pid", "C|pid|name|value"),
// which trace-cmd and Perfetto's trace processor read as a device trace.
// Without the variable nothing is opened and every tag is off.
//
// The marker must be a character device or a regular file: a FIFO or a
// socket could block the caller or raise SIGPIPE, so it is refused. A marker
// that cannot be used, for that or any reason (it does not exist, it may not
// be written), gives one line on stderr, and tracing stays off. In a regular
// file each record ends with a newline (tracefs adds one itself). Before each
// write the descriptor is checked to be still the file that was opened: a
// process that closed its descriptors and opened others must not get trace text
// in its own files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host_platform.h"

namespace {

std::atomic<bool> gReady{false};
uint64_t gEnabledTags = 0;
std::atomic<int> gMarkerFd{-1};
dev_t gMarkerDevice = 0;
ino_t gMarkerInode = 0;
bool gMarkerIsFile = false;
std::mutex gSetupMutex;

void setup() {
  std::lock_guard<std::mutex> lock(gSetupMutex);
  if (gReady.load(std::memory_order_relaxed)) return;
  // Read once, as the platform reads its tags once per process.
  const char* path =
      std::getenv("TOVRA_TRACE_MARKER");  // NOLINT(concurrency-mt-unsafe)
  if (path != nullptr && *path != '\0') {
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_APPEND);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 &&
        (S_ISCHR(info.st_mode) || S_ISREG(info.st_mode))) {
      gMarkerDevice = info.st_dev;
      gMarkerInode = info.st_ino;
      gMarkerIsFile = S_ISREG(info.st_mode);
      gMarkerFd.store(fd, std::memory_order_relaxed);
      gEnabledTags = ~uint64_t{0};
    } else if (fd >= 0) {
      (void)fprintf(stderr,
                    "tovra trace: TOVRA_TRACE_MARKER=%s is neither a character "
                    "device nor a regular file; tracing stays off\n",
                    path);
      close(fd);
    } else {
      (void)fprintf(stderr,
                    "tovra trace: cannot open TOVRA_TRACE_MARKER=%s: %s; "
                    "tracing stays off\n",
                    path, strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
  }
  gReady.store(true, std::memory_order_release);
}

// The marker's descriptor, or -1 when it is no longer the file opened.
int markerFd() {
  const int fd = gMarkerFd.load(std::memory_order_relaxed);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_dev != gMarkerDevice ||
      info.st_ino != gMarkerInode) {
    // Not ours any more: forget it rather than write into someone's file.
    gMarkerFd.store(-1, std::memory_order_relaxed);
    return -1;
  }
  return fd;
}

// One write per event, as the kernel's trace_marker wants it.
template <typename... Args>
void mark(const char* format, Args... args) {
  const int fd = markerFd();
  if (fd < 0) return;
  char line[1024];
  const int length = snprintf(line, sizeof(line), format, args...);
  if (length <= 0) return;
  size_t size = static_cast<size_t>(length) < sizeof(line)
                    ? static_cast<size_t>(length)
                    : sizeof(line) - 1;
  if (gMarkerIsFile) {
    if (size == sizeof(line) - 1) --size;  // room for the newline
    line[size++] = '\n';
  }
  ssize_t ignored = write(fd, line, size);
  (void)ignored;  // tracing never fails the caller
}

}  // namespace

extern "C" TOVRA_HOST_EXPORT uint64_t atrace_get_enabled_tags() {
  if (!gReady.load(std::memory_order_acquire)) setup();
  return gEnabledTags;
}

extern "C" TOVRA_HOST_EXPORT void atrace_begin_body(const char* name) {
  mark("B|%d|%s", static_cast<int>(getpid()), name);
}

extern "C" TOVRA_HOST_EXPORT void atrace_end_body() {
  mark("E|%d", static_cast<int>(getpid()));
}

extern "C" TOVRA_HOST_EXPORT void atrace_int_body(const char* name,
                                                  int32_t value) {
  mark("C|%d|%s|%d", static_cast<int>(getpid()), name, static_cast<int>(value));
}
