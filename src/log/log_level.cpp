// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "log/tovra_log.h"

// 0 from load time until the first session is constructed.
int gLogLevel = 0;

namespace tovra::log {
namespace {

constexpr char kLogLevelProperty[] = "debug.tovra.loglevel";
constexpr char kLogLevelDefault[] = "0";
constexpr int kPropertyValueMax = 92;  // PROPERTY_VALUE_MAX

int parseLogLevel(const char* text) noexcept {
  // strtoll is strtol's rule on a signed 64-bit value: blanks, a sign, digits
  // up to the first other character, saturation out of range. Only the low
  // 32 bits are kept, so 4294967296 gives 0.
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

void refreshLogLevel() noexcept {
  // A construction is no failure: the caller's errno survives it, whatever
  // the property call or an out-of-range value (ERANGE) did to it.
  const int callerErrno = errno;
  char value[kPropertyValueMax] = {};
  (void)property_get(kLogLevelProperty, value, kLogLevelDefault);
  value[kPropertyValueMax - 1] = '\0';
  __atomic_store_n(&gLogLevel, parseLogLevel(value), __ATOMIC_RELAXED);
  errno = callerErrno;
}

}  // namespace tovra::log
