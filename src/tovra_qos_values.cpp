// The scenario hint and the two boost values: lock-free 16-bit fields.
#include <cerrno>

#include "log/log.h"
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
