// SPDX-License-Identifier: Apache-2.0
// A fixed workload for callgrind: each measured operation runs a known
// number of times, so that inclusive instruction counts divide exactly.
// Usage: tovra_instruction_workload [ACTIVATIONS]   (default 1000)
// Where no callgrind runs (arm64 under qemu), two runs with different
// ACTIVATIONS give the cost of one activation from the difference of their
// totals (bench/arm64_instruction_counts.sh).
#include <cstdio>
#include <cstdlib>

#include "bench_driver.h"
#include "tovra/tovra_qos.h"

constexpr int kCalls = 1000;

int main(int argc, char** argv) {
  const int activations = argc > 1 ? atoi(argv[1]) : kCalls;
  __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED);
  {
    tovraQos qos(tovra::bench::openDevice());
    qos.createQoS();
    for (int i = 0; i < QOS_MAX_THREADS; ++i) qos.setThread(1000 + i);
    for (int i = 0; i < activations; ++i) qos.activateQoS();
    qos.deleteQoS();
  }
  {
    // 31 even IDs; 31 goes into, and out of, the middle.
    tovraQos qos(-1);
    for (int i = 0; i < 31; ++i) qos.setThread(i * 2);
    int sum = 0;
    for (int i = 0; i < kCalls; ++i) {
      qos.setThread(31);
      qos.unsetThread(31);
      sum += qos.getThreadCount();
    }
    printf("%d calls each (%d)\n", kCalls, sum);
  }
  return 0;
}
