// SPDX-License-Identifier: Apache-2.0
// The only code that opens the node and issues its commands. A failure is
// described by the errno that the failing call itself set: errno is cleared
// before the call, and a failure that set none (a driver's positive result,
// or -1 with errno untouched) reads as EIO. An errno left over from before
// the call never describes a failure. What errno holds afterwards is the
// operation's business (OperationErrno): these calls change it.
//
// The commands are inline: after a system call the CPU's return predictions
// are often lost, so every extra frame between the caller and the ioctl
// costs a mispredicted return on the way back.
#ifndef TOVRA_SRC_DEVICE_QOS_DEVICE_H_
#define TOVRA_SRC_DEVICE_QOS_DEVICE_H_

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "device/qos_protocol.h"

namespace tovra::device {

// Returns the new descriptor (0 or more), or the open's errno negated; never
// a descriptor when the open failed.
int openNode() noexcept;

// The result of close is of no use to anyone here and is ignored.
void closeNode(int fd) noexcept;

// The errno that a failed call set, or EIO when it set none.
inline int failureErrno() noexcept {
  const int error = errno;
  return error != 0 ? error : EIO;
}

// Returns 0, or the errno of the failed command (positive).
inline int issueCommand(int fd, unsigned int command, void* argument) noexcept {
  errno = 0;
  // A driver that returns a positive value has still refused the command,
  // and the kernel then leaves errno alone.
  if (ioctl(fd, command, argument) != 0) return failureErrno();
  return 0;
}

// Each returns 0, or the errno of the failed command (positive).
inline int sendCreate(int fd, uint64_t* qosId) noexcept {
  uint64_t word = 0;
  const int error = issueCommand(fd, QOS_IOC_CREATE, &word);
  if (error == 0) *qosId = word;  // the word is not read after a failure
  return error;
}

inline int sendRequest(int fd, QosRequest* request) noexcept {
  return issueCommand(fd, QOS_IOC_REQUEST, request);
}

inline int sendDelete(int fd, uint64_t qosId) noexcept {
  uint64_t word = qosId;
  return issueCommand(fd, QOS_IOC_DELETE, &word);
}

}  // namespace tovra::device

#endif  // TOVRA_SRC_DEVICE_QOS_DEVICE_H_
