/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The library's side of the kernel job: load, an interrupted request and a
 * process that dies holding sessions.
 *
 *   tovra_kernel_client load ROUNDS      ROUNDS activations, a new session
 *                                        every 5; prints "load: ok N creates"
 *   tovra_kernel_client interrupt        one activation, interrupted by
 *                                        SIGALRM after 1 s; exit 0 on EINTR
 *   tovra_kernel_client hold N           N activated sessions, then waits to
 *                                        be killed; prints "holding N"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tovra/tovra_qos.h"

static tovraQos* make_session(int round) {
  tovraQos* qos = TovraQoS_createQoS();
  if (qos == NULL) {
    fprintf(stderr, "create failed: %s\n", strerror(errno));
    exit(1);
  }
  const int32_t tids[] = {gettid(), getpid() + round % 7 + 1};
  TovraQoS_setScenarioHint(qos, (uint16_t)(round % 4));
  TovraQoS_setCPUBoostValue(qos, (uint16_t)(round % 101));
  TovraQoS_setThreads(qos, tids, 2);
  return qos;
}

static void activate(tovraQos* qos) {
  const int rc = TovraQoS_activateQoS(qos);
  if (rc != 0) {
    fprintf(stderr, "activate failed: %d\n", rc);
    exit(1);
  }
}

static int load(int rounds) {
  tovraQos* qos = NULL;
  int creates = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 5 == 0) {
      if (qos != NULL && TovraQoS_deleteQoS(qos) != 0) return 1;
      qos = make_session(round);
      ++creates;
    }
    TovraQoS_setDDRBoostValue(qos, (uint16_t)(round % 101));
    activate(qos);
  }
  if (qos != NULL && TovraQoS_deleteQoS(qos) != 0) return 1;
  printf("load: ok %d creates\n", creates);
  return 0;
}

static void on_alarm(int signal) { (void)signal; }

static int interrupt(void) {
  tovraQos* qos = make_session(1);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_alarm; /* no SA_RESTART: the ioctl must see it */
  sigaction(SIGALRM, &action, NULL);
  alarm(1);
  const int rc = TovraQoS_activateQoS(qos);
  printf("interrupt: activate returned %d (%s)\n", rc,
         rc > 0 ? strerror(rc) : "not refused by the driver");
  TovraQoS_deleteQoS(qos);
  return rc == EINTR ? 0 : 1;
}

static int hold(int count) {
  for (int i = 0; i < count; ++i) activate(make_session(i));
  printf("holding %d\n", count);
  fflush(stdout);
  /* Only a signal that kills ends the hold. */
  while (pause() == -1 && errno == EINTR) {
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "load") == 0) return load(atoi(argv[2]));
  if (argc == 2 && strcmp(argv[1], "interrupt") == 0) return interrupt();
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(atoi(argv[2]));
  fprintf(stderr, "usage: %s load ROUNDS | interrupt | hold N\n", argv[0]);
  return 2;
}
