// SPDX-License-Identifier: Apache-2.0
// The public header on its own, as a C++ caller sees it.
#include <type_traits>

#include "tovra/tovra_qos.h"

static_assert(!std::is_copy_constructible_v<tovraQos>);
static_assert(!std::is_copy_assignable_v<tovraQos>);
static_assert(!std::is_polymorphic_v<tovraQos>);
static_assert(noexcept(TovraQoS_createQoS()));
static_assert(noexcept(TovraQoS_setThreads(nullptr, nullptr, 0)));
static_assert(std::is_same_v<decltype(&TovraQoS_getCPUBoostValue),
                             uint16_t (*)(tovraQos*) noexcept>);

int tovraHeaderCheckCxx() {
  tovraQos qos(-1);
  return qos.activateQoS() + qos.getThreadCount() +
         static_cast<int>(qos.getThreadsStr().size());
}
