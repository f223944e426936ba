/* SPDX-License-Identifier: Apache-2.0 */
/* The public header on its own, as a C99 caller sees it. */
#include "tovra/tovra_qos.h"

/* Takes one handle from creation to deletion through the C functions, so the header's types,
   constants and prototypes must all compile as C; the results are OR-ed into one value. */
static int useEveryDeclaration(void) {
  tovraQos* qos = TovraQoS_createQoS();
  /* Being const, the array draws a diagnostic if the thread-list functions take a pointer to
     non-const. */
  const int32_t tids[QOS_MAX_THREADS] = {0};
  int rc = TovraQoS_setScenarioHint(qos, QOS_MAX_SCENARIO_HINT);
  rc |= TovraQoS_setDDRBoostValue(qos, QOS_MAX_BOOST);
  rc |= TovraQoS_setCPUBoostValue(qos, TovraQoS_getDDRBoostValue(qos));
  rc |= TovraQoS_getCPUBoostValue(qos);
  rc |= TovraQoS_setThread(qos, 1) | TovraQoS_unsetThread(qos, 1);
  rc |= TovraQoS_setThreads(qos, tids, 1) | TovraQoS_unsetThreads(qos, tids, 1);
  rc |= TovraQoS_getThreadCount(qos) | TovraQoS_activateQoS(qos);
  rc |= TovraQoS_deleteQoS(qos) | gLogLevel;
  return rc == QOS_SUCCESS || rc == QOS_ERR_INVALID || rc == QOS_ERR_BAD_FD ||
         rc == QOS_ERR_NOT_FOUND || rc == QOS_ERR_PARTIAL;
}

int tovraHeaderCheckC(void) { return useEveryDeclaration(); }
