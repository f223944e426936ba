// SPDX-License-Identifier: Apache-2.0
// Threads for the kernel job's programs to name in requests: each sleeps
// until it is ended, or until the end of the scope that made it.
#ifndef TOVRA_TESTS_KERNEL_SLEEPERS_H_
#define TOVRA_TESTS_KERNEL_SLEEPERS_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) add();
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  ~Sleepers() {
    for (size_t i = 0; i < mThreads.size(); ++i) end(i);
  }

  // Starts one more; returns its thread ID once it runs.
  pid_t add() {
    std::atomic<bool>& leave = mLeave.emplace_back(false);
    std::atomic<pid_t> tid{0};
    mThreads.emplace_back([&leave, &tid] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      while (!leave) usleep(1000);
    });
    while (tid == 0) usleep(100);
    mTids.push_back(tid);
    return tid;
  }

  // Ends thread I and waits until it has exited, so that its ID may be
  // another thread's from then on.
  void end(size_t i) {
    mLeave[i] = true;
    if (mThreads[i].joinable()) mThreads[i].join();
  }

  pid_t operator[](size_t i) const { return mTids[i]; }
  const std::vector<pid_t>& tids() const { return mTids; }

 private:
  std::deque<std::atomic<bool>> mLeave;  // a deque keeps each flag in place
  std::vector<std::thread> mThreads;
  std::vector<pid_t> mTids;
};

#endif  // TOVRA_TESTS_KERNEL_SLEEPERS_H_
