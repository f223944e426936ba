// SPDX-License-Identifier: Apache-2.0
// The activation workload with tracing on and the platform's trace calls
// stubbed (trace_stub.cpp): callgrind counts the library's cost of tracing,
// and the run prints how many trace events a steady-state request writes.
// Usage: tovra_instruction_workload_traced [ACTIVATIONS]   (default 1000)
#include <cstdio>
#include <cstdlib>

#include "bench_driver.h"
#include "tovra/tovra_qos.h"
#include "trace_stub.h"

constexpr int kCalls = 1000;

int main(int argc, char** argv) {
  const int activations = argc > 1 ? atoi(argv[1]) : kCalls;
  __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED);
  tovraQos qos(tovra::bench::openDevice());
  qos.createQoS();
  for (int i = 0; i < QOS_MAX_THREADS; ++i) qos.setThread(1000 + i);
  // The first request after tracing came on writes every counter; the
  // steady state starts after it.
  qos.activateQoS();
  const uint64_t before = tovra::bench::gTraceEvents;
  for (int i = 0; i < activations - 1; ++i) qos.activateQoS();
  printf("trace events per steady-state request: %.2f\n",
         static_cast<double>(tovra::bench::gTraceEvents - before) /
             (activations - 1));
  qos.deleteQoS();
  return 0;
}
