// SPDX-License-Identifier: Apache-2.0
// Activation: one request record built from the values and one snapshot of
// the thread set, and the thread-list text that shows the set.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>

#include "device/qos_device.h"
#include "log/error_text.h"
#include "log/tovra_log.h"
#include "operation_errno.h"
#include "thread_list_text.h"
#include "tovra/tovra_qos.h"
#include "trace/trace.h"

namespace {

struct ScenarioDefaults {
  uint16_t cpuBoost;
  uint16_t ddrBoost;
};

// Indexed by the scenario hint.
constexpr ScenarioDefaults kScenarioDefaults[] = {
    {0, 0},
    {90, 100},
    {30, 50},
    {5, 0},
};
constexpr uint16_t kScenarioCount =
    sizeof(kScenarioDefaults) / sizeof(kScenarioDefaults[0]);

// A hint beyond the table selects no row: a boost of 0 then stays 0.
constexpr ScenarioDefaults defaultsFor(uint16_t hint) noexcept {
  return hint < kScenarioCount ? kScenarioDefaults[hint]
                               : ScenarioDefaults{0, 0};
}

}  // namespace

int tovraQos::activateQoS() noexcept {
  tovra::OperationErrno operationErrno;
  const uint16_t ddrBoost = mDDRBoostValue.load(std::memory_order_acquire);
  const uint16_t cpuBoost = mCPUBoostValue.load(std::memory_order_acquire);
  const uint16_t hint = mScenarioHint.load(std::memory_order_acquire);
  if (mFd < 0) return -EBADF;

  // Every byte of the record is written below, the entries after the count
  // included: the set keeps them 0, so one fixed-size copy, which the
  // compiler inlines, takes the snapshot, and nothing needs clearing first.
  tovra::device::QosRequest request;
  uint32_t threadCount;
  {
    // The snapshot goes straight into the record, so the record and the
    // logged text always show the same set.
    std::lock_guard<std::mutex> lock(mMutex);
    threadCount = mThreads.count;
    static_assert(sizeof(request.threads) == sizeof(mThreads.ids));
    std::memcpy(request.threads, mThreads.ids, sizeof(request.threads));
  }

  if (cpuBoost != 0 && threadCount == 0) {
    TOVRA_LOG_ERROR("Set CPU Boost without given threads is not allowed\n");
    return -EINVAL;
  }

  const ScenarioDefaults defaults = defaultsFor(hint);
  request.qos_id = mQosId;
  request.ddr_boost = ddrBoost != 0 ? ddrBoost : defaults.ddrBoost;
  request.cpu_boost = cpuBoost != 0 ? cpuBoost : defaults.cpuBoost;
  request.thread_count = static_cast<uint16_t>(threadCount);
  request.reserved[0] = 0;
  request.reserved[1] = 0;

  if (tovra::log::infoEnabled()) {
    char threadList[tovra::kThreadListTextCapacity];
    tovra::formatThreadList(request.threads, threadCount, threadList);
    (void)__android_log_print(
        tovra::log::kPriorityInfo, tovra::log::kTag,
        "%s(id:%" PRIx64
        ") called with hint: %d, cpu boost: %d, ddr_boost: %d, "
        "threads(%zu): %s\n",
        "activateQoS", request.qos_id, hint, request.cpu_boost,
        request.ddr_boost, static_cast<size_t>(threadCount), threadList);
  }

  const uint16_t cpuSent = request.cpu_boost, ddrSent = request.ddr_boost;
  const bool tracing = tovra::trace::begin(tovra::trace::kRequestSlice);
  const int error = tovra::device::sendRequest(mFd, &request);
  tovra::trace::endRequest(tracing, {mTracedBoosts, mThreads.tracedCount},
                           mQosId, cpuSent, ddrSent,
                           static_cast<uint16_t>(threadCount), error);
  if (error != 0) {
    TOVRA_LOG_ERROR("request qos fail(%s)\n",
                    tovra::log::ErrorText(error).c_str());
    return operationErrno.failed(error);
  }
  TOVRA_LOG_INFO("request qos success, qos_id=%" PRIx64 "\n", mQosId);
  return 0;
}

std::string tovraQos::getThreadsStr() const {
  char threadList[tovra::kThreadListTextCapacity];
  size_t length;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    length = tovra::formatThreadList(mThreads.ids, mThreads.count, threadList);
  }
  // The only allocation, made after the lock is released.
  return std::string(threadList, length);
}
