// SPDX-License-Identifier: Apache-2.0
// The scenario hint and the two boost values: lock-free 16-bit fields.
//
// Release stores and acquire loads, not relaxed ones: the values are
// independent of each other, but a caller may hand its own data to another
// thread through one of them (write, then set; get or activate, then read).
// A load that reads a stored value then sees everything the storing thread
// wrote before the store. On arm64 that is STLRH and LDARH instead of STRH
// and LDRH; the instruction count is the same.
#include <cerrno>

#include "log/tovra_log.h"
#include "tovra/tovra_qos.h"

int tovraQos::setScenarioHint(uint16_t hint) noexcept {
  mScenarioHint.store(hint, std::memory_order_release);
  return 0;
}

int tovraQos::setDDRBoostValue(uint16_t value) noexcept {
  if (value > QOS_MAX_BOOST) return -EINVAL;
  mDDRBoostValue.store(value, std::memory_order_release);
  return 0;
}

int tovraQos::setCPUBoostValue(uint16_t value) noexcept {
  if (value > QOS_MAX_BOOST) return -EINVAL;
  mCPUBoostValue.store(value, std::memory_order_release);
  return 0;
}

uint16_t tovraQos::getDDRBoostValue() const noexcept {
  return mDDRBoostValue.load(std::memory_order_acquire);
}

uint16_t tovraQos::getCPUBoostValue() const noexcept {
  return mCPUBoostValue.load(std::memory_order_acquire);
}
