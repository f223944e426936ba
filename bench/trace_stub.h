// SPDX-License-Identifier: Apache-2.0
#ifndef TOVRA_BENCH_TRACE_STUB_H_
#define TOVRA_BENCH_TRACE_STUB_H_

#include <cstdint>

namespace tovra::bench {
// Trace events written since the start: slice begins and ends, counters.
extern uint64_t gTraceEvents;
}  // namespace tovra::bench

#endif  // TOVRA_BENCH_TRACE_STUB_H_
