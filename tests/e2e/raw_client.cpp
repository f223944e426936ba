// SPDX-License-Identifier: Apache-2.0
// Sends hand-made records to /dev/tovra, bypassing the library, so that the
// emulator's protocol checks can be seen to fire.
// Usage: tovra_raw_client DEFECT  (sound, descending, duplicate, negative,
//        boost, count, tail, reserved, dead-id, unknown-command)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/qos_protocol.h"
#include "errno_name.h"

using tovra::device::QosRequest;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DEFECT\n", argv[0]);
    return 2;
  }
  const std::string defect = argv[1];
  const int fd = open(tovra::device::kNodePath, tovra::device::kOpenFlags);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  uint64_t qosId = 0;
  if (ioctl(fd, tovra::device::QOS_IOC_CREATE, &qosId) != 0) {
    perror("create");
    return 1;
  }
  QosRequest record;
  std::memset(&record, 0, sizeof(record));
  record.qos_id = qosId;
  record.thread_count = 3;
  record.threads[0] = 1;
  record.threads[1] = 2;
  record.threads[2] = 3;
  unsigned long command = tovra::device::QOS_IOC_REQUEST;
  if (defect == "descending") record.threads[1] = 9;
  if (defect == "duplicate") record.threads[2] = 2;
  if (defect == "negative") record.threads[0] = -4;
  if (defect == "boost") record.cpu_boost = 101;
  if (defect == "count") record.thread_count = 33;
  if (defect == "tail") record.threads[5] = 77;
  if (defect == "reserved") record.reserved[1] = 1;
  if (defect == "dead-id") record.qos_id = qosId + 1000;
  if (defect == "unknown-command") command = _IOW('Q', 9, uint64_t);
  const int result = ioctl(fd, command, &record);
  printf("%s: %s\n", defect.c_str(),
         result == 0 ? "0" : tool_errno_name(errno));
  ioctl(fd, tovra::device::QOS_IOC_DELETE, &qosId);
  close(fd);
  return 0;
}
