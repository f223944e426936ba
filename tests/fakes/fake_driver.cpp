// SPDX-License-Identifier: Apache-2.0
#undef _FORTIFY_SOURCE
#include "fake_driver.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "fake_scope.h"
#include "sentinel_errno.h"

namespace tovra::testing {

FakeDriver& FakeDriver::instance() {
  static FakeDriver* driver = new FakeDriver();  // never destroyed: atexit-safe
  return *driver;
}

void FakeDriver::reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenErrno = mCreateErrno = mRequestErrno = mDeleteErrno = mCloseErrno = 0;
  mNextQosId = 1;
  mScribble = false;
  mHold = false;
  mHeld = 0;
  mOpens.clear();
  mCommands.clear();
  mClosed.clear();
  mHeldChanged.notify_all();
}

void FakeDriver::failOpen(int error) {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenErrno = error;
}

void FakeDriver::failCommand(unsigned int command, int error) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (command == device::QOS_IOC_CREATE) mCreateErrno = error;
  if (command == device::QOS_IOC_REQUEST) mRequestErrno = error;
  if (command == device::QOS_IOC_DELETE) mDeleteErrno = error;
}

void FakeDriver::failClose(int error) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCloseErrno = error;
}

void FakeDriver::setNextQosId(uint64_t id) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNextQosId = id;
}

void FakeDriver::scribbleOnRequests(bool scribble) {
  std::lock_guard<std::mutex> lock(mMutex);
  mScribble = scribble;
}

void FakeDriver::holdRequests() {
  std::lock_guard<std::mutex> lock(mMutex);
  mHold = true;
}

void FakeDriver::releaseRequests() {
  std::lock_guard<std::mutex> lock(mMutex);
  mHold = false;
  mHeldChanged.notify_all();
}

bool FakeDriver::waitForHeldRequests(int count,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mHeldChanged.wait_for(lock, timeout, [&] { return mHeld >= count; });
}

std::vector<OpenCall> FakeDriver::opens() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpens;
}

std::vector<CommandCall> FakeDriver::commands() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCommands;
}

std::vector<CommandCall> FakeDriver::commands(unsigned int command) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<CommandCall> matching;
  for (const CommandCall& call : mCommands) {
    if (call.command == command) matching.push_back(call);
  }
  return matching;
}

std::vector<int> FakeDriver::closedDeviceFds() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mClosed;
}

std::set<int> FakeDriver::openDeviceFds() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDeviceFds;
}

bool FakeDriver::isDeviceFd(int fd) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDeviceFds.count(fd) != 0;
}

int FakeDriver::onOpen(const char* path, int flags,
                       int (*realOpen)(const char*, int, ...)) {
  FakeScope scope;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mOpenErrno != 0) {
    mOpens.push_back({path, flags, -1});
    if (mOpenErrno != kFailWithoutErrno) errno = mOpenErrno;
    return -1;
  }
  // A real descriptor, so that leaks and double closes show in /proc.
  const int fd = realOpen("/dev/null", O_RDWR);
  if (fd >= 0) mDeviceFds.insert(fd);
  mOpens.push_back({path, flags, fd});
  return fd;
}

int FakeDriver::onIoctl(int fd, unsigned long command, void* argument) {
  FakeScope scope;
  std::unique_lock<std::mutex> lock(mMutex);
  CommandCall call{};
  call.fd = fd;
  call.command = command;
  call.thread = syscall(SYS_gettid);
  int error = 0;
  switch (command) {
    case device::QOS_IOC_CREATE: {
      auto* word = static_cast<uint64_t*>(argument);
      call.word = *word;
      error = mCreateErrno;
      if (error == 0) *word = mNextQosId++;
      break;
    }
    case device::QOS_IOC_REQUEST: {
      auto* request = static_cast<device::QosRequest*>(argument);
      std::memcpy(&call.request, request, sizeof(call.request));
      call.word = request->qos_id;
      error = mRequestErrno;
      if (mScribble) std::memset(request, 0xA5, sizeof(*request));
      if (mHold) {
        ++mHeld;
        mHeldChanged.notify_all();
        mHeldChanged.wait(lock, [&] { return !mHold; });
        --mHeld;
      }
      break;
    }
    case device::QOS_IOC_DELETE:
      call.word = *static_cast<uint64_t*>(argument);
      error = mDeleteErrno;
      break;
    default:
      error = ENOTTY;
  }
  mCommands.push_back(call);
  // Like the kernel, a positive result leaves errno untouched.
  if (error == kPositiveWithoutErrno) return 1;
  if (error == kFailWithoutErrno) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int FakeDriver::onClose(int fd) {
  FakeScope scope;
  std::lock_guard<std::mutex> lock(mMutex);
  mDeviceFds.erase(fd);
  mClosed.push_back(fd);
  return mCloseErrno;
}

int openFakeDevice() { return ::open(device::kNodePath, device::kOpenFlags); }

int countOpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the directory's own descriptor
}

}  // namespace tovra::testing

// ---- interposers: these definitions in the executable take precedence over
// the C library's for every shared object, libtovra.so included.

namespace {

// A C library calls open, __open_2 and close through the PLT during its own
// start-up, bionic's allocator with its lock held: until the program's
// constructors have run and armed the fake, these go straight to the system
// call, allocate nothing and need no state with a constructor.
std::atomic<bool> gArmed{false};

[[gnu::constructor]] void armTheFake() {
  tovra::testing::FakeDriver::instance();
  gArmed.store(true, std::memory_order_release);
}

bool armed() { return gArmed.load(std::memory_order_acquire); }

int systemOpen(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The request's type is the platform's: int in bionic's <sys/ioctl.h>,
// unsigned long in glibc's.
#if defined(__BIONIC__)
using IoctlRequest = int;
#else
using IoctlRequest = unsigned long;
#endif

using OpenFunction = int (*)(const char*, int, ...);
using FortifiedOpenFunction = int (*)(const char*, int);
using IoctlFunction = int (*)(int, IoctlRequest, ...);
using CloseFunction = int (*)(int);

int interposedOpen(const char* name, const char* path, int flags,
                   va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0
                          ? static_cast<mode_t>(va_arg(args, int))
                          : 0;
  if (!armed()) return systemOpen(path, flags, mode);
  static const OpenFunction realOpen = nextDefinition<OpenFunction>(name);
  if (path != nullptr && std::strcmp(path, tovra::device::kNodePath) == 0) {
    return tovra::testing::FakeDriver::instance().onOpen(path, flags, realOpen);
  }
  return realOpen(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int result = interposedOpen("open", path, flags, args);
  va_end(args);
  return result;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int result = interposedOpen("open64", path, flags, args);
  va_end(args);
  return result;
}

// With _FORTIFY_SOURCE, bionic turns a two-argument open into __open_2
// (glibc has the same entry points for its checks): a library built so
// reaches the node through these.
namespace {

// The fortified entry point `name`, whose plain form is `plainName`.
int interposedFortifiedOpen(const char* name, const char* plainName,
                            const char* path, int flags) {
  if (!armed()) return systemOpen(path, flags, 0);
  if (path != nullptr && std::strcmp(path, tovra::device::kNodePath) == 0) {
    return tovra::testing::FakeDriver::instance().onOpen(
        path, flags, nextDefinition<OpenFunction>(plainName));
  }
  return nextDefinition<FortifiedOpenFunction>(name)(path, flags);
}

}  // namespace

extern "C" int __open_2(const char* path, int flags) {
  return interposedFortifiedOpen("__open_2", "open", path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
  return interposedFortifiedOpen("__open64_2", "open64", path, flags);
}

extern "C" int ioctl(int fd, IoctlRequest request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (!armed()) {
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
  }
  static const IoctlFunction realIoctl = nextDefinition<IoctlFunction>("ioctl");
  auto& driver = tovra::testing::FakeDriver::instance();
  if (driver.isDeviceFd(fd)) {
    return driver.onIoctl(fd, static_cast<unsigned int>(request), argument);
  }
  if (fd < 0) {
    // The kernel's answer; qemu-user would say ENOSYS for a command number
    // it does not know before it looks at the descriptor.
    errno = EBADF;
    return -1;
  }
  return realIoctl(fd, request, argument);
}

extern "C" int close(int fd) {
  if (!armed()) return static_cast<int>(syscall(SYS_close, fd));
  static const CloseFunction realClose = nextDefinition<CloseFunction>("close");
  auto& driver = tovra::testing::FakeDriver::instance();
  if (!driver.isDeviceFd(fd)) return realClose(fd);
  const int error = driver.onClose(fd);
  (void)realClose(fd);
  // The platform's close may change errno even when it succeeds.
  errno = error != 0 ? error : tovra::testing::kCloseSentinelErrno;
  return error != 0 ? -1 : 0;
}
