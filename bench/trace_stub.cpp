// SPDX-License-Identifier: Apache-2.0
// The platform's trace calls stubbed: every tag on, and each event only
// counted, so that a workload measures the library's own cost of tracing
// and how many events it writes. The executable's definitions take
// precedence over the platform library's.
#include "trace_stub.h"

#include <cstdint>

namespace tovra::bench {
uint64_t gTraceEvents = 0;
}  // namespace tovra::bench

extern "C" {
uint64_t atrace_get_enabled_tags() { return ~uint64_t{0}; }
void atrace_begin_body(const char*) { ++tovra::bench::gTraceEvents; }
void atrace_end_body() { ++tovra::bench::gTraceEvents; }
void atrace_int_body(const char*, int32_t) { ++tovra::bench::gTraceEvents; }
}
