// SPDX-License-Identifier: Apache-2.0
#include "device/qos_device.h"

#include <fcntl.h>
#include <unistd.h>

namespace tovra::device {

// Opens and closes the driver's node, with descriptor and error sharing one int: ENOENT comes back
// as -2.
int openNode() noexcept {
  errno = 0;
  const int fd = open(kNodePath, kOpenFlags);
  if (fd < 0) return -failureErrno();
  return fd;
}

void closeNode(int fd) noexcept { (void)close(fd); }

}  // namespace tovra::device
