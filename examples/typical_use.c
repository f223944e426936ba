/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The road of typical use, from C: a process boosts its own threads, here
 * the main thread and two workers it starts. Create a session, ask for
 * scenario 1 for the three, activate, and delete. Run it where /dev/tovra
 * exists, for example under the emulated driver:
 *
 *   tovra-emu run -- ./tovra_example_c
 */
#define _GNU_SOURCE /* gettid() in glibc's <unistd.h> */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <tovra/tovra_qos.h>
#include <unistd.h>

#define WORKERS 2

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
static int32_t gWorkerTids[WORKERS];
static int gStarted;
static int gDone;

/* A worker says who it is, then waits until the session is over. */
static void* work(void* slot) {
  pthread_mutex_lock(&gLock);
  *(int32_t*)slot = (int32_t)gettid();
  ++gStarted;
  pthread_cond_broadcast(&gChanged);
  while (!gDone) pthread_cond_wait(&gChanged, &gLock);
  pthread_mutex_unlock(&gLock);
  return NULL;
}

static int boost_own_threads(void) {
  int32_t tids[1 + WORKERS];
  tids[0] = (int32_t)gettid();
  pthread_mutex_lock(&gLock);
  while (gStarted < WORKERS) pthread_cond_wait(&gChanged, &gLock);
  memcpy(&tids[1], gWorkerTids, sizeof(gWorkerTids));
  pthread_mutex_unlock(&gLock);

  tovraQos* qos = TovraQoS_createQoS();
  if (qos == NULL) {
    fprintf(stderr, "no QoS session (the reason is in the log)\n");
    return 1;
  }
  int rc = TovraQoS_setScenarioHint(qos, 1);
  if (rc == QOS_SUCCESS) rc = TovraQoS_setThreads(qos, tids, 1 + WORKERS);
  if (rc == QOS_SUCCESS) rc = TovraQoS_activateQoS(qos);

  if (rc < 0) {
    printf("refused by the library: %s (%d)\n", strerror(-rc), rc);
  } else if (rc > 0) {
    printf("refused by the driver: %s (%d)\n", strerror(rc), rc);
  } else {
    printf("activated %d threads:", TovraQoS_getThreadCount(qos));
    for (int i = 0; i < 1 + WORKERS; ++i) printf(" %d", (int)tids[i]);
    printf("\n");
  }

  /* Releases the handle also when the driver refuses the delete command. */
  TovraQoS_deleteQoS(qos);
  return rc == QOS_SUCCESS ? 0 : 1;
}

int main(void) {
  pthread_t workers[WORKERS];
  for (int i = 0; i < WORKERS; ++i) {
    if (pthread_create(&workers[i], NULL, work, &gWorkerTids[i]) != 0) {
      fprintf(stderr, "cannot start a worker thread\n");
      return 1;
    }
  }
  const int status = boost_own_threads();
  pthread_mutex_lock(&gLock);
  gDone = 1;
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gLock);
  for (int i = 0; i < WORKERS; ++i) pthread_join(workers[i], NULL);
  return status;
}
