// SPDX-License-Identifier: Apache-2.0
// The library's trace points: the create, request and delete commands as
// slices, and after each answer the session's boosts as counters, on the
// platform's system trace (libcutils' atrace, tag "power"). Every operation
// asks the platform once whether the tag is on and passes that answer on,
// so with tracing off the cost is that one check; with it on, names are
// made in stack buffers and nothing is allocated.
#ifndef TOVRA_SRC_TRACE_TRACE_H_
#define TOVRA_SRC_TRACE_TRACE_H_

#include <cstdint>

// libcutils' trace calls, declared here with C linkage so that no platform
// header is needed; cutils/trace.h wraps the same symbols.
extern "C" {
uint64_t atrace_get_enabled_tags();
void atrace_begin_body(const char* name);
void atrace_end_body();
void atrace_int_body(const char* name, int32_t value);
}

namespace tovra::trace {

// ATRACE_TAG_POWER: the category that power and performance HALs use, and
// the one an engineer records next to the scheduler to see boosts.
inline constexpr uint64_t kTag = uint64_t{1} << 17;

inline constexpr char kCreateSlice[] = "tovra create";
inline constexpr char kRequestSlice[] = "tovra request";
inline constexpr char kDeleteSlice[] = "tovra delete";

// The platform's enabled check; then opens the command's slice. Returns
// whether tracing is on, for the matching end call.
inline bool begin(const char* slice) noexcept {
  const bool on = (atrace_get_enabled_tags() & kTag) != 0;
  if (on) atrace_begin_body(slice);
  return on;
}

// The out-of-line halves of the end calls below, for tracing on.
void createTraced(uint64_t qosId, int error) noexcept;
void requestTraced(uint64_t qosId, uint16_t cpuBoost, uint16_t ddrBoost,
                   uint16_t threadCount, int error) noexcept;
void deleteTraced(uint64_t qosId, int error) noexcept;

// Close the slice that begin() opened, and put the outcome on the
// session's counters ("tovra 2a cpu_boost", ...). Inline, so that with
// tracing off each is one branch.
inline void endCreate(bool on, uint64_t qosId, int error) noexcept {
  if (on) createTraced(qosId, error);
}
// The values are the ones sent: the driver may have written over the record.
inline void endRequest(bool on, uint64_t qosId, uint16_t cpuBoost,
                       uint16_t ddrBoost, uint16_t threadCount,
                       int error) noexcept {
  if (on) requestTraced(qosId, cpuBoost, ddrBoost, threadCount, error);
}
inline void endDelete(bool on, uint64_t qosId, int error) noexcept {
  if (on) deleteTraced(qosId, error);
}

}  // namespace tovra::trace

#endif  // TOVRA_SRC_TRACE_TRACE_H_
