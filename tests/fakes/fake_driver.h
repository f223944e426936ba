// SPDX-License-Identifier: Apache-2.0
// An in-process QoS driver. It interposes open, ioctl and close for the test
// executable: "/dev/tovra" opens a real descriptor on /dev/null that the fake
// then answers for, and every other path or descriptor goes to the C library.
#ifndef TOVRA_TESTS_FAKES_FAKE_DRIVER_H_
#define TOVRA_TESTS_FAKES_FAKE_DRIVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/qos_protocol.h"

namespace tovra::testing {

struct OpenCall {
  std::string path;
  int flags;
  int result;  // the descriptor, or -1
};

struct CommandCall {
  int fd;
  unsigned long command;
  uint64_t word;               // create: what the caller passed; delete: id
  device::QosRequest request;  // request: the record as the driver saw it
  long thread;                 // the kernel thread that issued it
};

class FakeDriver {
 public:
  static FakeDriver& instance();

  // Forgets the script and the observations; descriptors still open stay
  // known so that a later close is not mistaken for a foreign one.
  void reset();

  // --- script ---
  void failOpen(int error);
  void failCommand(unsigned int command, int error);  // every such command
  // Passed as `error`, the kernel's ways of failing without an errno: the
  // command returns 1, or the command or open returns -1, and errno stays
  // whatever it was before the call.
  static constexpr int kPositiveWithoutErrno = -1;
  static constexpr int kFailWithoutErrno = -2;
  // close of a device descriptor still closes it, then fails with `error`
  // (0: succeeds). Either way it leaves kCloseSentinelErrno or `error`.
  void failClose(int error);
  void setNextQosId(uint64_t id);  // create answers id, id + 1, ...
  // The driver overwrites every request record after reading it.
  void scribbleOnRequests(bool scribble);
  // Requests wait in the driver until releaseRequests().
  void holdRequests();
  void releaseRequests();
  // Waits until `count` requests are waiting, at most `timeout`.
  bool waitForHeldRequests(int count, std::chrono::milliseconds timeout);

  // --- observations ---
  std::vector<OpenCall> opens() const;
  std::vector<CommandCall> commands() const;
  std::vector<CommandCall> commands(unsigned int command) const;
  std::vector<int> closedDeviceFds() const;
  std::set<int> openDeviceFds() const;

  // --- used by the interposers ---
  bool isDeviceFd(int fd) const;
  int onOpen(const char* path, int flags,
             int (*realOpen)(const char*, int, ...));
  int onIoctl(int fd, unsigned long command, void* argument);
  // Returns the errno the close fails with, or 0.
  int onClose(int fd);

 private:
  FakeDriver() = default;

  mutable std::mutex mMutex;
  std::condition_variable mHeldChanged;
  int mOpenErrno = 0;
  int mCreateErrno = 0;
  int mRequestErrno = 0;
  int mDeleteErrno = 0;
  int mCloseErrno = 0;
  uint64_t mNextQosId = 1;
  bool mScribble = false;
  bool mHold = false;
  int mHeld = 0;
  std::vector<OpenCall> mOpens;
  std::vector<CommandCall> mCommands;
  std::vector<int> mClosed;
  std::set<int> mDeviceFds;
};

// Opens the node the way the library does, for tests that use the class
// directly. Goes through the fake.
int openFakeDevice();

// Number of entries in /proc/self/fd, for leak and double-close checks.
int countOpenDescriptors();

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_FAKE_DRIVER_H_
