/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The road of typical use, from C: create a session, ask for scenario 1 for
 * three threads, activate, and delete. Run it where /dev/tovra exists, for
 * example under the emulated driver:
 *
 *   tovra-emu run -- ./tovra_example_c
 */
#include <stdio.h>
#include <string.h>
#include <tovra/tovra_qos.h>

int main(void) {
  tovraQos* qos = TovraQoS_createQoS();
  if (qos == NULL) {
    fprintf(stderr, "no QoS session (the reason is in the log)\n");
    return 1;
  }

  const int32_t tids[] = {300, 7, 42};
  int rc = TovraQoS_setScenarioHint(qos, 1);
  if (rc == QOS_SUCCESS) rc = TovraQoS_setThreads(qos, tids, 3);
  if (rc == QOS_SUCCESS) rc = TovraQoS_activateQoS(qos);

  if (rc < 0) {
    printf("refused by the library: %s (%d)\n", strerror(-rc), rc);
  } else if (rc > 0) {
    printf("refused by the driver: %s (%d)\n", strerror(rc), rc);
  } else {
    printf("activated %d threads\n", TovraQoS_getThreadCount(qos));
  }

  /* Releases the handle also when the driver refuses the delete command. */
  TovraQoS_deleteQoS(qos);
  return rc == QOS_SUCCESS ? 0 : 1;
}
