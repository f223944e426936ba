// SPDX-License-Identifier: Apache-2.0
#include "trace/trace.h"

#include <algorithm>
#include <cstring>

namespace tovra::trace {
namespace {

// "tovra " + 16 hex digits + " " + the longest counter name + NUL.
constexpr size_t kCounterNameSize = 6 + 16 + 1 + 16 + 1;

// Writes "tovra <id in hex> <counter>" into `name`; no allocation.
const char* counterName(char (&name)[kCounterNameSize], uint64_t qosId,
                        const char* counter) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  char* cursor = name;
  cursor = std::copy_n("tovra ", 6, cursor);
  int shift = 60;
  while (shift > 0 && ((qosId >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *cursor++ = kDigits[(qosId >> shift) & 0xf];
  *cursor++ = ' ';
  const size_t length = std::strlen(counter);
  std::memcpy(cursor, counter, length + 1);
  return name;
}

void counter(uint64_t qosId, const char* which, int32_t value) noexcept {
  char name[kCounterNameSize];
  atrace_int_body(counterName(name, qosId, which), value);
}

// What the driver applies for the session: the values as sent, or 0 once
// the session has ended.
void boosts(uint64_t qosId, int32_t cpu, int32_t ddr,
            int32_t threads) noexcept {
  counter(qosId, "cpu_boost", cpu);
  counter(qosId, "ddr_boost", ddr);
  counter(qosId, "threads", threads);
}

}  // namespace

void createTraced(uint64_t qosId, int error) noexcept {
  atrace_end_body();
  // A refused create has no id to name a counter by.
  if (error == 0) counter(qosId, "refused", 0);
}

void requestTraced(CounterMemory memory, uint64_t qosId, uint16_t cpuBoost,
                   uint16_t ddrBoost, uint16_t threadCount,
                   int error) noexcept {
  atrace_end_body();
  // A refusal shows as the errno on its own counter, which the next
  // accepted request sets back to 0; the boosts stay as they were.
  if (error != 0) {
    counter(qosId, "refused", error);
    memory.boosts.fetch_or(kShowsRefusal, std::memory_order_relaxed);
    return;
  }
  constexpr uint16_t kBoostMask = 0x7f;
  const uint16_t shown = memory.boosts.exchange(
      kKnown | (cpuBoost & kBoostMask) |
          static_cast<uint16_t>((ddrBoost & kBoostMask) << 7),
      std::memory_order_relaxed);
  const uint16_t shownCount =
      memory.threadCount.exchange(threadCount, std::memory_order_relaxed);
  const bool known = (shown & kKnown) != 0;
  if (!known || (shown & kShowsRefusal) != 0) counter(qosId, "refused", 0);
  if (!known || (shown & kBoostMask) != cpuBoost) {
    counter(qosId, "cpu_boost", cpuBoost);
  }
  if (!known || ((shown >> 7) & kBoostMask) != ddrBoost) {
    counter(qosId, "ddr_boost", ddrBoost);
  }
  if (!known || shownCount != threadCount) {
    counter(qosId, "threads", threadCount);
  }
}

void deleteTraced(uint64_t qosId, int error) noexcept {
  atrace_end_body();
  counter(qosId, "refused", error);
  // The driver forgets the session's boosts with its id, or at the latest
  // when the descriptor, closed right after, goes.
  boosts(qosId, 0, 0, 0);
}

}  // namespace tovra::trace
