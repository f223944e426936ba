// What other threads may rely on: the session's lock is never held across a
// request or a log call, and a batch is one step for every observer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

constexpr auto kGenerous = std::chrono::seconds(10);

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
  driver().holdRequests();
  auto activation =
      std::async(std::launch::async, [&] { return mQos->activateQoS(); });
  ASSERT_TRUE(driver().waitForHeldRequests(1, kGenerous));

  auto setter = std::async(std::launch::async, [&] {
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
  LogRecorder::instance().setHook([&](const LogLine&) {
    auto other =
        std::async(std::launch::async, [&] { return mQos->getThreadCount(); });
    if (other.wait_for(kGenerous) == std::future_status::ready) ++linesChecked;
  });
  EXPECT_EQ(mQos->activateQoS(), 0);
  LogRecorder::instance().setHook(nullptr);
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
  while (!done || observations < 100) {
    const int count = mQos->getThreadCount();
    if (count != 0 && count != kBatch) badCounts.push_back(count);
    ASSERT_EQ(mQos->activateQoS(), 0);
    ++observations;
  }
  writer.join();
  EXPECT_TRUE(badCounts.empty()) << badCounts.size() << " torn counts";
  for (const CommandCall& call : driver().commands(device::QOS_IOC_REQUEST)) {
    const int n = call.request.thread_count;
    ASSERT_TRUE(n == 0 || n == kBatch) << n;
    for (int i = 0; i < n; ++i) EXPECT_EQ(call.request.threads[i], batch[i]);
  }
}

}  // namespace
}  // namespace tovra::testing
