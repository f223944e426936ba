// The only code that opens the node and issues its commands. Each call reads
// errno once, right after the failing system call, and hands it back.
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

// Returns the new descriptor (0 or more), or the open's errno negated.
int openNode() noexcept;

// The result of close is of no use to anyone here and is ignored.
void closeNode(int fd) noexcept;

// Returns 0, or the errno of the failed command (positive).
inline int issueCommand(int fd, unsigned int command, void* argument) noexcept {
  if (ioctl(fd, command, argument) == 0) return 0;
  const int error = errno;
  // A driver that returns a positive value without setting errno has still
  // refused the command; never let that read as success.
  return error != 0 ? error : EIO;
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
