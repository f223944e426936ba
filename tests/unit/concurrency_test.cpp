// SPDX-License-Identifier: Apache-2.0
// What other threads may rely on: the session's lock is never held across a
// request or a log call, and a batch is one step for every observer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

// Every wait below ends by this, whatever the code under test does; a
// wait that runs out fails its test.
class Deadline {
 public:
  Deadline()
      : mEnd(std::chrono::steady_clock::now() + std::chrono::seconds(60)) {}
  bool passed() const { return std::chrono::steady_clock::now() >= mEnd; }

 private:
  const std::chrono::steady_clock::time_point mEnd;
};

constexpr auto kGenerous = std::chrono::seconds(10);

// Runs its action when the scope is left, also through a failed ASSERT.
template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : mAction(std::move(action)) {}
  ~ScopeExit() { mAction(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action mAction;
};

class ConcurrencyTest : public TovraTest {
 protected:
  void SetUp() override {
    TovraTest::SetUp();
    mFd = openFakeDevice();
    mQos = std::make_unique<tovraQos>(mFd);
    ASSERT_EQ(mQos->createQoS(), 0);
  }
  void TearDown() override {
    driver().releaseRequests();
    LogRecorder::instance().setHook(nullptr);
    EXPECT_EQ(mQos->deleteQoS(), 0);
  }

  int mFd = -1;
  std::unique_ptr<tovraQos> mQos;
};

TEST_F(ConcurrencyTest, LockIsNotHeldWhileTheDriverWorks) {
  ASSERT_EQ(mQos->setThread(1), 0);
  // The futures join in their destructors, so the held request is released
  // first, whichever assertion leaves the test: a failure must not hang.
  std::future<int> activation;
  std::future<std::pair<int, int>> setter;
  const ScopeExit release([] { FakeDriver::instance().releaseRequests(); });
  driver().holdRequests();
  activation =
      std::async(std::launch::async, [&] { return mQos->activateQoS(); });
  ASSERT_TRUE(driver().waitForHeldRequests(1, kGenerous));

  setter = std::async(std::launch::async, [&] {
    const int added = mQos->setThread(2);
    return std::make_pair(added, mQos->getThreadCount());
  });
  ASSERT_EQ(setter.wait_for(kGenerous), std::future_status::ready)
      << "setThread blocked behind a request in the driver";
  EXPECT_EQ(setter.get(), std::make_pair(0, 2));

  driver().releaseRequests();
  EXPECT_EQ(activation.get(), 0);
  EXPECT_EQ(
      driver().commands(device::QOS_IOC_REQUEST).at(0).request.thread_count, 1)
      << "the record holds the snapshot, not the later change";
}

TEST_F(ConcurrencyTest, LockIsNotHeldWhileLogging) {
  setLogLevel(1);
  ASSERT_EQ(mQos->setThread(1), 0);
  std::atomic<int> linesChecked{0};
  // A reader that timed out is kept here, not joined inside the log call,
  // where it would wait for a lock that the logging thread holds.
  std::vector<std::future<int>> blockedReaders;
  const ScopeExit unhook([] { LogRecorder::instance().setHook(nullptr); });
  LogRecorder::instance().setHook([&](const LogLine&) {
    auto other =
        std::async(std::launch::async, [&] { return mQos->getThreadCount(); });
    if (other.wait_for(kGenerous) == std::future_status::ready) {
      ++linesChecked;
    } else {
      blockedReaders.push_back(std::move(other));
    }
  });
  EXPECT_EQ(mQos->activateQoS(), 0);
  EXPECT_EQ(linesChecked.load(), 2) << "info line and success line";
}

TEST_F(ConcurrencyTest, BatchIsNeverSeenHalfApplied) {
  constexpr int kBatch = 16;
  constexpr int kRounds = 2000;
  int32_t batch[kBatch];
  for (int i = 0; i < kBatch; ++i) batch[i] = 100 + i * 3;

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(mQos->setThreads(batch, kBatch), 0);
      EXPECT_EQ(mQos->unsetThreads(batch, kBatch), 0);
    }
    done = true;
  });
  std::vector<int> badCounts;
  int observations = 0;
  const Deadline deadline;
  while ((!done || observations < 100) && !deadline.passed()) {
    const int count = mQos->getThreadCount();
    if (count != 0 && count != kBatch) badCounts.push_back(count);
    ASSERT_EQ(mQos->activateQoS(), 0);
    ++observations;
  }
  const bool writerFinished = done;
  writer.join();
  EXPECT_TRUE(writerFinished) << "the writer did not finish in time";
  EXPECT_TRUE(badCounts.empty()) << badCounts.size() << " torn counts";
  for (const CommandCall& call : driver().commands(device::QOS_IOC_REQUEST)) {
    const int n = call.request.thread_count;
    ASSERT_TRUE(n == 0 || n == kBatch) << n;
    for (int i = 0; i < n; ++i) EXPECT_EQ(call.request.threads[i], batch[i]);
  }
}

// getThreadsStr takes the same lock as a batch: it shows the set before the
// batch or after it, never between (the tsan job runs this too).
TEST_F(ConcurrencyTest, ThreadsStrSeesABatchWholeOrNotAtAll) {
  constexpr int kBatch = 8;
  const int32_t batch[kBatch] = {11, 22, 33, 44, 55, 66, 77, 88};
  const std::string whole = "11,22,33,44,55,66,77,88";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 1000; ++round) {
      EXPECT_EQ(mQos->setThreads(batch, kBatch), 0);
      EXPECT_EQ(mQos->unsetThreads(batch, kBatch), 0);
    }
    done = true;
  });
  int torn = 0, observations = 0;
  const Deadline deadline;
  while ((!done || observations < 100) && !deadline.passed()) {
    const std::string text = mQos->getThreadsStr();
    if (!text.empty() && text != whole) ++torn;
    ++observations;
  }
  const bool writerFinished = done;
  writer.join();
  EXPECT_TRUE(writerFinished) << "the writer did not finish in time";
  EXPECT_EQ(torn, 0) << "of " << observations;
}

// A value handed over through a boost value carries what the setting thread
// wrote before it: under TSan a weaker order shows as a race on `payload`.
TEST_F(ConcurrencyTest, ValueStoreHandsOverEarlierWrites) {
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(mQos->setCPUBoostValue(0), 0);
    ASSERT_EQ(mQos->setDDRBoostValue(0), 0);
    int payload = 0;
    std::thread setter([&] {
      payload = round + 1;
      (void)mQos->setCPUBoostValue(50);
      (void)mQos->setDDRBoostValue(60);
    });
    const Deadline deadline;
    while (mQos->getCPUBoostValue() != 50 && !deadline.passed()) {
      std::this_thread::yield();
    }
    EXPECT_EQ(mQos->getCPUBoostValue(), 50);
    EXPECT_EQ(payload, round + 1);
    while (mQos->getDDRBoostValue() != 60 && !deadline.passed()) {
      std::this_thread::yield();
    }
    setter.join();
    ASSERT_EQ(mQos->getDDRBoostValue(), 60);
  }
}

}  // namespace
}  // namespace tovra::testing
