// SPDX-License-Identifier: Apache-2.0
// The delayed replies alone, with libfuse's one call they make faked here:
// every reply's state goes as soon as it is answered, an interrupted caller
// is answered at once with no interrupt callback left behind, and stop()
// lets every waiting caller go.
#define FUSE_USE_VERSION 312
#include "delayed_replies.h"

#include <fuse3/fuse_lowlevel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A request as libfuse keeps it: the interrupt callback under its lock.
struct FakeRequest {
  std::mutex lock;
  fuse_interrupt_func_t callback = nullptr;
  void* data = nullptr;
  bool interrupted = false;
};

FakeRequest* fake(fuse_req_t req) {
  return reinterpret_cast<FakeRequest*>(req);
}
fuse_req_t asRequest(FakeRequest* request) {
  return reinterpret_cast<fuse_req_t>(request);
}

// The caller is interrupted: libfuse runs the callback under the lock.
void interrupt(FakeRequest* request) {
  std::lock_guard<std::mutex> hold(request->lock);
  request->interrupted = true;
  if (request->callback != nullptr)
    request->callback(asRequest(request), request->data);
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace

extern "C" void fuse_req_interrupt_func(fuse_req_t req,
                                        fuse_interrupt_func_t callback,
                                        void* data) {
  FakeRequest* const request = fake(req);
  std::lock_guard<std::mutex> hold(request->lock);
  request->callback = callback;
  request->data = data;
  if (callback != nullptr && request->interrupted) callback(req, data);
}

namespace tovra::emu {
namespace {

// 2000 delayed commands: once answered, nothing of them is kept.
TEST(DelayedRepliesTest, AnsweredRepliesAreFreed) {
  DelayedReplies replies;
  replies.start();
  std::vector<FakeRequest> requests(2000);
  auto token = std::make_shared<int>(0);
  std::atomic<int> answered{0};
  for (FakeRequest& request : requests) {
    replies.schedule(
        asRequest(&request), std::chrono::milliseconds(1),
        [token, &answered](fuse_req_t) { ++answered; }, [token](fuse_req_t) {});
  }
  EXPECT_TRUE(eventually([&] { return answered == 2000; }));
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }))
      << token.use_count() - 1 << " replies still held";
  EXPECT_EQ(replies.pending(), 0u);
  replies.stop();
}

// Interrupted long before its time: answered with the interrupted reply at
// once, after its interrupt callback was taken back.
TEST(DelayedRepliesTest, AnInterruptedCallerIsAnsweredAtOnce) {
  DelayedReplies replies;
  replies.start();
  FakeRequest request;
  std::atomic<int> interruptedReplies{0};
  std::atomic<bool> callbackCleared{false};
  replies.schedule(
      asRequest(&request), std::chrono::minutes(10),
      [](fuse_req_t) { ADD_FAILURE() << "answered, though interrupted"; },
      [&](fuse_req_t req) {
        std::lock_guard<std::mutex> hold(fake(req)->lock);
        callbackCleared = fake(req)->callback == nullptr;
        ++interruptedReplies;
      });
  interrupt(&request);
  EXPECT_TRUE(eventually([&] { return interruptedReplies == 1; }));
  EXPECT_TRUE(callbackCleared) << "an interrupt callback was left registered";
  replies.stop();
}

// Interrupted before it was even queued, as libfuse may report it.
TEST(DelayedRepliesTest, AnEarlierInterruptCounts) {
  DelayedReplies replies;
  replies.start();
  FakeRequest request;
  request.interrupted = true;
  std::atomic<int> interruptedReplies{0};
  replies.schedule(
      asRequest(&request), std::chrono::minutes(10),
      [](fuse_req_t) { ADD_FAILURE() << "answered"; },
      [&](fuse_req_t) { ++interruptedReplies; });
  EXPECT_TRUE(eventually([&] { return interruptedReplies == 1; }));
  replies.stop();
}

// Stopping lets every waiting caller go, with the interrupted reply.
TEST(DelayedRepliesTest, StopAnswersWhatIsHeldBack) {
  DelayedReplies replies;
  replies.start();
  std::vector<FakeRequest> requests(5);
  std::atomic<int> interruptedReplies{0};
  for (FakeRequest& request : requests) {
    replies.schedule(
        asRequest(&request), std::chrono::minutes(10),
        [](fuse_req_t) { ADD_FAILURE() << "answered"; },
        [&](fuse_req_t) { ++interruptedReplies; });
  }
  replies.stop();
  EXPECT_EQ(interruptedReplies, 5);
  EXPECT_EQ(replies.pending(), 0u);
}

}  // namespace
}  // namespace tovra::emu
