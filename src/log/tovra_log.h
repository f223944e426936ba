// SPDX-License-Identifier: Apache-2.0
// The library's log convention: one tag, two priorities, one gate.
#ifndef TOVRA_SRC_LOG_TOVRA_LOG_H_
#define TOVRA_SRC_LOG_TOVRA_LOG_H_

#include "log/platform_calls.h"
#include "tovra/tovra_qos.h"

namespace tovra::log {

inline constexpr char kTag[] = "tovra";
inline constexpr int kPriorityInfo = 4;   // ANDROID_LOG_INFO
inline constexpr int kPriorityError = 6;  // ANDROID_LOG_ERROR

// One relaxed load of the whole int; callers may change gLogLevel at any time.
inline bool infoEnabled() noexcept {
  return __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED) != 0;
}

// Stores the value of "debug.tovra.loglevel" in gLogLevel.
void refreshLogLevel() noexcept;

}  // namespace tovra::log

// Failure lines are written whatever gLogLevel holds.
#define TOVRA_LOG_ERROR(...)                                                   \
  ((void)__android_log_print(::tovra::log::kPriorityError, ::tovra::log::kTag, \
                             __VA_ARGS__))

// Informational lines: with gLogLevel at 0 this is one load and a branch; the
// arguments are not even evaluated.
#define TOVRA_LOG_INFO(...)                                       \
  do {                                                            \
    if (::tovra::log::infoEnabled())                              \
      (void)__android_log_print(::tovra::log::kPriorityInfo,      \
                                ::tovra::log::kTag, __VA_ARGS__); \
  } while (0)

#endif  // TOVRA_SRC_LOG_TOVRA_LOG_H_
