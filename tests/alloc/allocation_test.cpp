// SPDX-License-Identifier: Apache-2.0
// Allocations made by the library, seen through a replaced global operator
// new in this executable: which calls allocate, and what happens when the
// session itself cannot be allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fake_scope.h"
#include "tovra_test.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
// The next allocation of exactly this size fails (0: none). The fakes
// allocate too, so the session is singled out by its size.
std::atomic<std::size_t> gFailAllocationOfSize{0};
// The next allocation of any size fails.
std::atomic<bool> gFailNextAllocation{false};

void* allocate(std::size_t size) {
  std::size_t failing = size;
  if (size != 0 && gFailAllocationOfSize.compare_exchange_strong(failing, 0)) {
    throw std::bad_alloc();
  }
  if (gFailNextAllocation.exchange(false)) throw std::bad_alloc();
  if (gCounting.load() && !tovra::testing::insideFake()) ++gAllocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// malloc is counted too, where no sanitizer owns it: the library must not
// reach for it behind operator new's back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TOVRA_COUNT_MALLOC 0
#endif
#endif
#ifndef TOVRA_COUNT_MALLOC
#define TOVRA_COUNT_MALLOC 1
#endif

namespace {
std::atomic<long> gMallocs{0};
}  // namespace

#if TOVRA_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed) &&
      !tovra::testing::insideFake())
    ++gMallocs;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed) &&
      !tovra::testing::insideFake())
    ++gMallocs;
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed) &&
      !tovra::testing::insideFake())
    ++gMallocs;
  return __libc_realloc(block, size);
}
}
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Replaced as well: a sanitizer's runtime answers nothrow new itself instead
// of calling the replaced operator new above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
namespace {
std::atomic<long> gDeletes{0};
void release(void* block) noexcept {
  if (block != nullptr && gCounting.load(std::memory_order_relaxed) &&
      !tovra::testing::insideFake())
    ++gDeletes;
  std::free(block);
}
}  // namespace

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;

// Counts the allocations made while `work` runs: operator new calls, and
// malloc calls beyond the one behind each of them.
template <typename Work>
long allocationsDuring(Work&& work) {
  gAllocations = 0;
  gMallocs = 0;
  gCounting = true;
  work();
  gCounting = false;
  const long news = gAllocations.load();
  if (TOVRA_COUNT_MALLOC) {
    EXPECT_EQ(gMallocs.load(), news) << "direct malloc";
  }
  return news;
}

using AllocationTest = TovraTest;

// What the C calls allocate, they free: the session goes with a delete the
// driver accepted or refused, and with a create the driver refused.
TEST_F(AllocationTest, EverySessionIsFreedAgain) {
  const auto balance = [](auto&& work) {
    gDeletes = 0;
    const long news = allocationsDuring(work);
    return news - gDeletes.load();
  };
  EXPECT_EQ(balance([] {
              tovraQos* const qos = TovraQoS_createQoS();
              ASSERT_NE(qos, nullptr);
              ASSERT_EQ(TovraQoS_deleteQoS(qos), 0);
            }),
            0)
      << "create and an accepted delete";
  EXPECT_EQ(balance([] {
              tovraQos* const qos = TovraQoS_createQoS();
              ASSERT_NE(qos, nullptr);
              FakeDriver::instance().failCommand(device::QOS_IOC_DELETE, EIO);
              ASSERT_EQ(TovraQoS_deleteQoS(qos), 0);
              FakeDriver::instance().failCommand(device::QOS_IOC_DELETE, 0);
            }),
            0)
      << "a refused delete releases the handle all the same";
  EXPECT_EQ(balance([] {
              FakeDriver::instance().failCommand(device::QOS_IOC_CREATE, EPERM);
              ASSERT_EQ(TovraQoS_createQoS(), nullptr);
              FakeDriver::instance().failCommand(device::QOS_IOC_CREATE, 0);
            }),
            0)
      << "a refused create";
}

TEST_F(AllocationTest, SessionAllocationFailureIsCaughtAndCleanedUp) {
  const int descriptorsBefore = countOpenDescriptors();
  gFailAllocationOfSize = sizeof(tovraQos);
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  EXPECT_EQ(gFailAllocationOfSize.load(), 0u) << "the session was asked for";
  gFailAllocationOfSize = 0;
  EXPECT_THAT(logged(), ElementsAre(errorLine(
                            "new tovraQos fail(%s)\n",
                            "new tovraQos fail(" +
                                std::string(std::bad_alloc().what()) + ")\n")));
  EXPECT_TRUE(driver().commands().empty()) << "no create without a session";
  EXPECT_EQ(driver().closedDeviceFds().size(), 1u);
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

TEST_F(AllocationTest, OnlyCreateAndThreadsStrAllocate) {
  tovraQos* qos = nullptr;
  EXPECT_EQ(allocationsDuring([&] { qos = TovraQoS_createQoS(); }), 1);
  ASSERT_NE(qos, nullptr);
  int32_t ids[QOS_MAX_THREADS];
  for (int i = 0; i < QOS_MAX_THREADS; ++i) ids[i] = 1000 - i;

  for (const int level : {0, 1}) {
    setLogLevel(level);
    const long allocations = allocationsDuring([&] {
      for (int fill = 0; fill <= QOS_MAX_THREADS; ++fill) {
        TovraQoS_setScenarioHint(qos, 1);
        TovraQoS_setCPUBoostValue(qos, 5);
        TovraQoS_setDDRBoostValue(qos, 101);
        TovraQoS_getCPUBoostValue(qos);
        TovraQoS_getDDRBoostValue(qos);
        TovraQoS_activateQoS(qos);
        TovraQoS_getThreadCount(qos);
        TovraQoS_setThread(qos, 5000);  // refused when full
        TovraQoS_unsetThread(qos, 5000);
        TovraQoS_unsetThread(qos, 7);  // not found: logged
        TovraQoS_setThread(qos, -1);
        if (fill < QOS_MAX_THREADS) TovraQoS_setThread(qos, ids[fill]);
      }
      TovraQoS_setThreads(qos, ids, QOS_MAX_THREADS);
      TovraQoS_unsetThreads(qos, ids, QOS_MAX_THREADS);
      TovraQoS_setThreads(qos, ids, QOS_MAX_THREADS);
      TovraQoS_activateQoS(qos);
    });
    EXPECT_EQ(allocations, 0) << "log level " << level;
  }
  // Tracing on: the counter names are made on the stack.
  TraceRecorder::instance().setEnabledTags(~uint64_t{0});
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 10; ++i) TovraQoS_activateQoS(qos);
            }),
            0)
      << "tracing on";
  TraceRecorder::instance().setEnabledTags(0);
  setLogLevel(0);
  // 32 IDs of four digits do not fit in a short-string buffer.
  EXPECT_EQ(allocationsDuring([&] { (void)qos->getThreadsStr(); }), 1);
  EXPECT_EQ(allocationsDuring([&] { TovraQoS_deleteQoS(qos); }), 0);
}

TEST_F(AllocationTest, ThreadsStrOutOfMemoryPassesBadAllocOnUnlocked) {
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  int32_t ids[QOS_MAX_THREADS];
  for (int i = 0; i < QOS_MAX_THREADS; ++i) ids[i] = 1000 + i;
  ASSERT_EQ(TovraQoS_setThreads(qos, ids, QOS_MAX_THREADS), 0);

  gFailNextAllocation = true;
  bool thrown = false;
  try {
    (void)qos->getThreadsStr();
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  gFailNextAllocation = false;
  EXPECT_TRUE(thrown);
  // Taking the lock again would hang if the failure had left it held.
  EXPECT_EQ(qos->getThreadCount(), QOS_MAX_THREADS);
  EXPECT_EQ(qos->getThreadsStr().size(), 32u * 4 + 31);
  EXPECT_THAT(logged(), ::testing::IsEmpty());
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
}

}  // namespace
}  // namespace tovra::testing
