// The only code that opens the node and issues its commands. Each call reads
// errno once, right after the failing system call, and hands it back.
#ifndef TOVRA_SRC_DEVICE_QOS_DEVICE_H_
#define TOVRA_SRC_DEVICE_QOS_DEVICE_H_

#include <cstdint>

#include "device/qos_protocol.h"

namespace tovra::device {

// Returns the new descriptor (0 or more), or the open's errno negated.
int openNode() noexcept;

// Each returns 0, or the errno of the failed command (positive).
int sendCreate(int fd, uint64_t* qosId) noexcept;
int sendRequest(int fd, QosRequest* request) noexcept;
int sendDelete(int fd, uint64_t qosId) noexcept;

// The result of close is of no use to anyone here and is ignored.
void closeNode(int fd) noexcept;

}  // namespace tovra::device

#endif  // TOVRA_SRC_DEVICE_QOS_DEVICE_H_
