// SPDX-License-Identifier: Apache-2.0
// Sends one case of the protocol table (tools/protocol_cases.h) to
// /dev/tovra, bypassing the library, so that the emulator's protocol checks
// can be seen to fire; or, as "unknown-command", the sound record under a
// command number the protocol does not have.
// Usage: tovra_raw_client CASE
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "device/qos_protocol.h"
#include "errno_name.h"
#include "protocol_cases.h"

int main(int argc, char** argv) {
  const std::string name = argc == 2 ? argv[1] : "";
  const bool unknownCommand = name == "unknown-command";
  const tovra::protocol::RecordCase* recordCase =
      tovra::protocol::findRecordCase(unknownCommand ? "sound" : name);
  if (recordCase == nullptr) {
    fprintf(stderr,
            "usage: %s CASE (a name of tools/protocol_cases.h, or "
            "unknown-command)\n",
            argv[0]);
    return 2;
  }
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
  tovra::device::QosRequest record =
      tovra::protocol::caseRecord(*recordCase, qosId);
  const unsigned long command =
      unknownCommand ? _IOW('Q', 9, uint64_t) : tovra::device::QOS_IOC_REQUEST;
  const int result = ioctl(fd, command, &record);
  printf("%s: %s\n", name.c_str(), result == 0 ? "0" : tool_errno_name(errno));
  ioctl(fd, tovra::device::QOS_IOC_DELETE, &qosId);
  close(fd);
  return 0;
}
