// SPDX-License-Identifier: Apache-2.0
// Serves the emulated driver as one FUSE node whose root is a regular file;
// the kernel's restricted ioctls on it reach EmulatedDriver.
#ifndef TOVRA_EMU_FUSE_NODE_H_
#define TOVRA_EMU_FUSE_NODE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulated_driver.h"

struct fuse_session;
struct fuse_req;

namespace tovra::emu {

// Answers held back by --delay. Each waits its own time on one timer thread,
// so no FUSE worker sleeps and other commands go on; a request whose caller
// is interrupted (a signal, or the caller being killed) is answered at once
// with its interrupted reply.
class DelayedReplies {
 public:
  using Reply = std::function<void(fuse_req*)>;

  void start();
  // Answers everything still held back with its interrupted reply.
  void stop();
  void schedule(fuse_req* req, std::chrono::milliseconds delay, Reply answer,
                Reply interrupted);

 private:
  struct Pending {
    fuse_req* req = nullptr;
    DelayedReplies* owner = nullptr;
    std::chrono::steady_clock::time_point due;
    Reply answer;
    Reply answerInterrupted;
    std::atomic<bool> interrupted{false};
  };
  static void onInterrupt(fuse_req* req, void* data);
  void run();

  std::mutex mMutex;
  std::condition_variable mWake;
  std::vector<std::unique_ptr<Pending>> mOwned;
  std::multimap<std::chrono::steady_clock::time_point, Pending*> mQueue;
  bool mWakeUp = false;  // a new request, or an interrupted one
  bool mStopping = false;
  std::thread mThread;
};

class FuseNode {
 public:
  explicit FuseNode(EmulatedDriver* driver) : mDriver(driver) {}
  ~FuseNode();

  // Mounts on `path`, an existing regular file, and starts serving.
  // Returns an empty string, or what went wrong.
  std::string start(const std::string& path);
  // Stops serving; only once every file on the node is released, since the
  // kernel keeps the connection while one is open.
  void stop();

  EmulatedDriver& driver() { return *mDriver; }
  DelayedReplies& delayed() { return mDelayed; }

 private:
  EmulatedDriver* mDriver;
  DelayedReplies mDelayed;
  fuse_session* mSession = nullptr;
  std::thread mLoop;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_FUSE_NODE_H_
