#include "device/qos_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::device {
namespace {

int issue(int fd, unsigned int command, void* argument) noexcept {
  if (ioctl(fd, command, argument) == 0) return 0;
  const int error = errno;
  // A driver that returns a positive value without setting errno has still
  // refused the command; never let that read as success.
  return error != 0 ? error : EIO;
}

}  // namespace

int openNode() noexcept {
  const int fd = open(kNodePath, kOpenFlags);
  if (fd < 0) return -errno;
  return fd;
}

int sendCreate(int fd, uint64_t* qosId) noexcept {
  uint64_t word = 0;
  const int error = issue(fd, QOS_IOC_CREATE, &word);
  if (error == 0) *qosId = word;
  return error;
}

int sendRequest(int fd, QosRequest* request) noexcept {
  return issue(fd, QOS_IOC_REQUEST, request);
}

int sendDelete(int fd, uint64_t qosId) noexcept {
  uint64_t word = qosId;
  return issue(fd, QOS_IOC_DELETE, &word);
}

void closeNode(int fd) noexcept { (void)close(fd); }

}  // namespace tovra::device
