// SPDX-License-Identifier: Apache-2.0
#include "device/qos_device.h"

#include <fcntl.h>
#include <unistd.h>

namespace tovra::device {

int openNode() noexcept {
  const int callerErrno = errno;
  errno = 0;
  const int fd = open(kNodePath, kOpenFlags);
  if (fd < 0) return -failureErrno();
  errno = callerErrno;
  return fd;
}

void closeNode(int fd) noexcept { (void)close(fd); }

}  // namespace tovra::device
