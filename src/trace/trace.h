// SPDX-License-Identifier: Apache-2.0
// The library's trace points: the create, request and delete commands as
// slices, and after each answer the session's boosts as counters, on the
// platform's system trace (libcutils' atrace, tag "power"). Every operation
// asks the platform once whether the tag is on and passes that answer on,
// so with tracing off the cost is that one check; with it on, names are
// made in stack buffers and nothing is allocated.
#ifndef TOVRA_SRC_TRACE_TRACE_H_
#define TOVRA_SRC_TRACE_TRACE_H_

#include <atomic>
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

// What a session last put on its counters, so that a request writes a
// counter only when its value changes. Written only while tracing is on,
// except that an operation that finds tracing off forgets it: the next
// traced request then writes every counter, for a capture that started in
// between. Relaxed atomics: concurrent activations of one session may each
// write a counter, but never tear one.
struct CounterMemory {
  // Bits 0-6: cpu_boost, 7-13: ddr_boost (both at most 100); kShowsRefusal:
  // "refused" holds an errno; kKnown: the rest holds what the track shows.
  std::atomic<uint16_t>& boosts;
  std::atomic<uint16_t>& threadCount;
};
inline constexpr uint16_t kShowsRefusal = 1u << 14;
inline constexpr uint16_t kKnown = 1u << 15;

// The out-of-line halves of the end calls below, for tracing on.
void createTraced(uint64_t qosId, int error) noexcept;
void requestTraced(CounterMemory memory, uint64_t qosId, uint16_t cpuBoost,
                   uint16_t ddrBoost, uint16_t threadCount, int error) noexcept;
void deleteTraced(uint64_t qosId, int error) noexcept;

// Close the slice that begin() opened, and put the outcome on the
// session's counters ("tovra 2a cpu_boost", ...). Inline, so that with
// tracing off each is one branch.
inline void endCreate(bool on, uint64_t qosId, int error) noexcept {
  if (on) createTraced(qosId, error);
}
// The values are the ones sent: the driver may have written over the record.
// With tracing off, the one store that forgets what the counters show.
inline void endRequest(bool on, CounterMemory memory, uint64_t qosId,
                       uint16_t cpuBoost, uint16_t ddrBoost,
                       uint16_t threadCount, int error) noexcept {
  if (on) {
    requestTraced(memory, qosId, cpuBoost, ddrBoost, threadCount, error);
  } else {
    memory.boosts.store(0, std::memory_order_relaxed);
  }
}
inline void endDelete(bool on, uint64_t qosId, int error) noexcept {
  if (on) deleteTraced(qosId, error);
}

}  // namespace tovra::trace

#endif  // TOVRA_SRC_TRACE_TRACE_H_
