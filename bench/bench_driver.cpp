// SPDX-License-Identifier: Apache-2.0
#undef _FORTIFY_SOURCE
#include "bench_driver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device/qos_protocol.h"

namespace tovra::bench {
namespace {

// Interposes the C library's open, ioctl and close so that requests to the device end inside this
// process. Opening the device path yields a real /dev/null descriptor and marks its number in
// gDeviceFds. ioctl answers marked descriptors itself and forwards the others, and close removes
// the mark. The shared state is atomic, so threads can use it without a lock.
constexpr int kMaxFd = 4096;
std::atomic<bool> gDeviceFds[kMaxFd];
std::atomic<DriverCost> gCost{DriverCost::kNone};
std::atomic<uint64_t> gNextQosId{1};

bool isDevice(int fd) {
  return fd >= 0 && fd < kMaxFd &&
         gDeviceFds[fd].load(std::memory_order_relaxed);
}

using OpenFunction = int (*)(const char*, int, ...);
using IoctlFunction = int (*)(int, unsigned long, ...);
using CloseFunction = int (*)(int);

// RTLD_NEXT searches after this executable; an ordinary lookup would find the wrapper itself and
// recurse without end.
template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void setDriverCost(DriverCost cost) { gCost = cost; }

// The call resolves to the wrapper below, so the result is a marked /dev/null descriptor.
int openDevice() { return ::open(device::kNodePath, device::kOpenFlags); }

}  // namespace tovra::bench

using tovra::bench::DriverCost;

extern "C" int open(const char* path, int flags, ...) {
  static const auto realOpen =
      tovra::bench::next<tovra::bench::OpenFunction>("open");
  if (std::strcmp(path, tovra::device::kNodePath) == 0) {
    const int fd = realOpen("/dev/null", O_RDWR);
    if (fd >= 0 && fd < tovra::bench::kMaxFd)
      tovra::bench::gDeviceFds[fd] = true;
    return fd;
  }
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0;
  va_end(args);
  return realOpen(path, flags, mode);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (tovra::bench::isDevice(fd)) {
    // Create writes the ID through the argument: the first gets 1, the next 2.
    if (request == tovra::device::QOS_IOC_CREATE) {
      *static_cast<uint64_t*>(argument) = tovra::bench::gNextQosId++;
    }
    if (tovra::bench::gCost.load(std::memory_order_relaxed) ==
        DriverCost::kSyscall) {
      syscall(SYS_getppid);
    }
    return 0;
  }
  static const auto realIoctl =
      tovra::bench::next<tovra::bench::IoctlFunction>("ioctl");
  return realIoctl(fd, request, argument);
}

extern "C" int close(int fd) {
  static const auto realClose =
      tovra::bench::next<tovra::bench::CloseFunction>("close");
  // The mark goes before the real close: once closed, the number may be reused by another thread's
  // open, whose new mark a later clear would erase.
  if (fd >= 0 && fd < tovra::bench::kMaxFd)
    tovra::bench::gDeviceFds[fd] = false;
  return realClose(fd);
}

// The log sink formats, as liblog would, and discards.
extern "C" int __android_log_print(int, const char*, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // The result is the full formatted length, even when the text is cut to 1023 characters.
  const int length = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return length;
}

// The fallback is the answer for every property, so it must not be null; length + 1 copies its
// terminator too.
extern "C" int property_get(const char*, char* value, const char* fallback) {
  const size_t length = std::strlen(fallback);
  std::memcpy(value, fallback, length + 1);
  return static_cast<int>(length);
}
