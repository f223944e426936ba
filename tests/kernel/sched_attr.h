// SPDX-License-Identifier: Apache-2.0
// The kernel job's programs read and set a thread's scheduler attributes,
// its utilization clamps among them, with the raw system calls.
#ifndef TOVRA_TESTS_KERNEL_SCHED_ATTR_H_
#define TOVRA_TESTS_KERNEL_SCHED_ATTR_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

// The uapi's struct sched_attr, first version with the clamps.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
  uint32_t utilMin, utilMax;
};
constexpr uint64_t kResetOnFork = 0x01, kKeepParams = 0x10, kKeepAll = 0x18,
                   kClampMin = 0x20, kClampMax = 0x40;

// Fills `attr` with the thread's attributes; false when the call fails.
inline bool readSchedAttr(pid_t tid, SchedAttr* attr) {
  *attr = SchedAttr{};
  return syscall(SYS_sched_getattr, tid, attr, sizeof(*attr), 0) == 0;
}

#endif  // TOVRA_TESTS_KERNEL_SCHED_ATTR_H_
