// SPDX-License-Identifier: Apache-2.0
// Host stand-in for libcutils' atrace calls. When the environment variable
// TOVRA_TRACE_MARKER names a file, usually a tracefs instance's
// trace_marker, every tag is on and each call writes one line of the
// platform's trace-marker text ("B|pid|name", "E|pid", "C|pid|name|value"),
// which trace-cmd and Perfetto's trace processor read as a device trace.
// Without the variable nothing is opened and every tag is off.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host_platform.h"

namespace {

std::atomic<bool> gReady{false};
uint64_t gEnabledTags = 0;
int gMarkerFd = -1;
std::mutex gSetupMutex;

void setup() {
  std::lock_guard<std::mutex> lock(gSetupMutex);
  if (gReady.load(std::memory_order_relaxed)) return;
  // Read once, as the platform reads its tags once per process.
  const char* path =
      std::getenv("TOVRA_TRACE_MARKER");  // NOLINT(concurrency-mt-unsafe)
  if (path != nullptr && *path != '\0') {
    gMarkerFd = open(path, O_WRONLY | O_CLOEXEC | O_APPEND);
    if (gMarkerFd >= 0) gEnabledTags = ~uint64_t{0};
  }
  gReady.store(true, std::memory_order_release);
}

// One write per event, as the kernel's trace_marker wants it.
template <typename... Args>
void mark(const char* format, Args... args) {
  char line[1024];
  const int length = snprintf(line, sizeof(line), format, args...);
  if (length <= 0) return;
  const size_t size = static_cast<size_t>(length) < sizeof(line)
                          ? static_cast<size_t>(length)
                          : sizeof(line) - 1;
  ssize_t ignored = write(gMarkerFd, line, size);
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
