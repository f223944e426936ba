// SPDX-License-Identifier: Apache-2.0
// The thread set: at most 32 distinct non-negative IDs kept sorted in place,
// so no operation allocates or can run out of memory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/tovra_log.h"
#include "tovra/tovra_qos.h"

namespace {

using tovra::ThreadIdSet;

int32_t* findSlot(ThreadIdSet& set, int32_t tid) noexcept {
  return std::lower_bound(set.ids, set.ids + set.count, tid);
}

// A single-ID operation decides this before it takes the lock; a batch
// decides it for each entry with the lock held.
int checkThreadId(int32_t tid) noexcept {
  if (tid >= 0) return 0;
  TOVRA_LOG_ERROR("Invalid thread ID: %d", tid);
  return -EINVAL;
}

// The rest of the single-ID rules, with the session's mutex held.
int addLocked(ThreadIdSet& set, int32_t tid) noexcept {
  // Capacity first: even an ID already in a full set is refused.
  if (set.count == QOS_MAX_THREADS) {
    TOVRA_LOG_ERROR("Threads count exceeds the limit");
    return -EINVAL;
  }
  int32_t* const end = set.ids + set.count;
  int32_t* const slot = findSlot(set, tid);
  if (slot != end && *slot == tid) return 0;
  std::memmove(slot + 1, slot, static_cast<size_t>(end - slot) * sizeof(*slot));
  *slot = tid;
  ++set.count;
  return 0;
}

int removeLocked(ThreadIdSet& set, int32_t tid) noexcept {
  int32_t* const end = set.ids + set.count;
  int32_t* const slot = findSlot(set, tid);
  if (slot == end || *slot != tid) {
    TOVRA_LOG_ERROR("Thread %d not found", tid);
    return -ENOENT;
  }
  std::memmove(slot, slot + 1,
               static_cast<size_t>(end - slot - 1) * sizeof(*slot));
  // Entries past the count stay 0: activation copies all of them.
  *(end - 1) = 0;
  --set.count;
  return 0;
}

int checkBatchCount(int32_t count) noexcept {
  if (count >= 1) return 0;
  TOVRA_LOG_ERROR("Invalid thread count");
  return -EINVAL;
}

}  // namespace

int tovraQos::setThread(int32_t tid) noexcept {
  if (const int error = checkThreadId(tid)) return error;
  std::lock_guard<std::mutex> lock(mMutex);
  return addLocked(mThreads, tid);
}

int tovraQos::unsetThread(int32_t tid) noexcept {
  if (const int error = checkThreadId(tid)) return error;
  std::lock_guard<std::mutex> lock(mMutex);
  return removeLocked(mThreads, tid);
}

int tovraQos::setThreads(const int32_t* tids, int32_t count) noexcept {
  if (const int error = checkBatchCount(count)) return error;
  std::lock_guard<std::mutex> lock(mMutex);
  // Every entry reserves a slot, whether or not it would be added, so no
  // entry below can find the set full.
  const uint32_t freeSlots = QOS_MAX_THREADS - mThreads.count;
  if (freeSlots < static_cast<uint32_t>(count)) {
    TOVRA_LOG_ERROR("Threads count exceeds the limit");
    return -EINVAL;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (checkThreadId(tids[i]) == 0) (void)addLocked(mThreads, tids[i]);
  }
  return 0;
}

int tovraQos::unsetThreads(const int32_t* tids, int32_t count) noexcept {
  if (const int error = checkBatchCount(count)) return error;
  std::lock_guard<std::mutex> lock(mMutex);
  int32_t removed = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t tid = tids[i];
    if (checkThreadId(tid) == 0 && removeLocked(mThreads, tid) == 0) {
      ++removed;
    } else {
      TOVRA_LOG_ERROR("Thread %d not found in QoS", tid);
    }
  }
  return removed < count ? QOS_ERR_PARTIAL : 0;
}

int tovraQos::getThreadCount() const noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(mThreads.count);
}
