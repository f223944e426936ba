// SPDX-License-Identifier: Apache-2.0
// Answers held back by --delay. Each waits its own time on one timer thread,
// so no FUSE worker sleeps and other commands go on; a request whose caller
// is interrupted (a signal, or the caller being killed) is answered at once
// with its interrupted reply. A reply's state is freed as soon as it is
// answered, so memory stays flat however many commands are delayed.
#ifndef TOVRA_EMU_DELAYED_REPLIES_H_
#define TOVRA_EMU_DELAYED_REPLIES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct fuse_req;

namespace tovra::emu {

class DelayedReplies {
 public:
  using Reply = std::function<void(fuse_req*)>;

  DelayedReplies() = default;
  DelayedReplies(const DelayedReplies&) = delete;
  DelayedReplies& operator=(const DelayedReplies&) = delete;

  void start();
  // Answers everything still held back with its interrupted reply.
  void stop();
  void schedule(fuse_req* req, std::chrono::milliseconds delay, Reply answer,
                Reply interrupted);
  // Replies held back now; only the tests ask.
  size_t pending() const;

 private:
  struct Pending {
    fuse_req* req = nullptr;
    DelayedReplies* owner = nullptr;
    Reply answer;
    Reply answerInterrupted;
    std::atomic<bool> interrupted{false};
  };
  static void onInterrupt(fuse_req* req, void* data);
  void run();
  // Answers one request taken off the queue, then frees its state.
  static void answer(std::unique_ptr<Pending> pending);

  mutable std::mutex mMutex;
  std::condition_variable mWake;
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Pending>>
      mQueue;
  bool mWakeUp = false;  // a new request, or an interrupted one
  bool mStopping = false;
  std::thread mThread;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_DELAYED_REPLIES_H_
