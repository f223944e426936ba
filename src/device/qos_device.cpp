#include "device/qos_device.h"

#include <fcntl.h>
#include <unistd.h>

namespace tovra::device {

int openNode() noexcept {
  const int fd = open(kNodePath, kOpenFlags);
  if (fd < 0) return -errno;
  return fd;
}

void closeNode(int fd) noexcept { (void)close(fd); }

}  // namespace tovra::device
