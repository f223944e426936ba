// SPDX-License-Identifier: Apache-2.0
// The road of typical use, from C++: the class used directly on a descriptor
// the caller opened, with boosts of its own. Run it where /dev/tovra exists:
//
//   tovra-emu run -- ./tovra_example_cxx
#include <fcntl.h>
#include <tovra/tovra_qos.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main() {
  const int fd = open("/dev/tovra", O_RDWR | O_SYNC);
  if (fd < 0) {
    std::perror("open /dev/tovra");
    return 1;
  }
  // The session owns fd from here; deleteQoS() closes it.
  auto qos = std::make_unique<tovraQos>(fd);
  if (const int rc = qos->createQoS(); rc != QOS_SUCCESS) {
    std::fprintf(stderr, "create: %s\n", std::strerror(-rc));
    close(fd);  // createQoS failed, so the descriptor is still ours to close
    return 1;
  }

  const int32_t tids[] = {300, 7, 42};
  qos->setScenarioHint(2);    // defaults: CPU 30, DDR 50
  qos->setCPUBoostValue(60);  // overrides the CPU default only
  qos->setThreads(tids, 3);
  const int rc = qos->activateQoS();
  std::printf("activate: %d, threads %s, cpu %d, ddr %d (0: the default)\n", rc,
              qos->getThreadsStr().c_str(), qos->getCPUBoostValue(),
              qos->getDDRBoostValue());

  qos->deleteQoS();  // sends the delete command and closes fd
  return rc == QOS_SUCCESS ? 0 : 1;
}
