// SPDX-License-Identifier: Apache-2.0
// A multi-threaded component: several threads share one session while others
// each run a session of their own, all through the shipped library and the
// kernel. Prints the ids it got; exits 0 when every call did what it should.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tovra/tovra_qos.h"

namespace {

constexpr int kSharedThreads = 4;
constexpr int kOwnSessions = 3;
constexpr int kRounds = 25;

// Atomic because expect() runs on several threads at once.
std::atomic<int> gFailures{0};

// Records a failure and carries on, so a caller that needs the condition to hold must still test
// it itself.
void expect(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "threaded_client: %s\n", what);
    ++gFailures;
  }
}

}  // namespace

int main() {
  tovraQos* shared = TovraQoS_createQoS();
  if (shared == nullptr) return 1;
  expect(TovraQoS_setScenarioHint(shared, 2) == 0, "hint");

  std::vector<std::thread> threads;
  for (int t = 0; t < kSharedThreads; ++t) {
    threads.emplace_back([shared] {
      // The kernel's thread id differs per thread, so each worker adds and removes only its own
      // entry in the shared set.
      const int32_t self = static_cast<int32_t>(syscall(SYS_gettid));
      for (int round = 0; round < kRounds; ++round) {
        expect(TovraQoS_setThread(shared, self) == 0, "setThread");
        expect(TovraQoS_activateQoS(shared) == 0, "shared activate");
        expect(TovraQoS_unsetThread(shared, self) == 0, "unsetThread");
      }
    });
  }
  std::mutex idsMutex;
  std::set<int> threadCounts;
  for (int s = 0; s < kOwnSessions; ++s) {
    // s is copied because the loop changes it while the thread runs; the mutex and the set are
    // captured by reference and must outlive the join below.
    threads.emplace_back([&, s] {
      tovraQos* own = TovraQoS_createQoS();
      expect(own != nullptr, "own create");
      if (own == nullptr) return;
      // Distinct per session: s = 2 gives 12, 22, 32.
      const int32_t ids[] = {10 + s, 20 + s, 30 + s};
      expect(TovraQoS_setThreads(own, ids, 3) == 0, "own setThreads");
      expect(TovraQoS_setCPUBoostValue(own, 10 + s) == 0, "own cpu");
      for (int round = 0; round < kRounds; ++round) {
        expect(TovraQoS_activateQoS(own) == 0, "own activate");
      }
      {
        // Only the insert needs the lock; the count must be read before the session is deleted.
        std::lock_guard<std::mutex> lock(idsMutex);
        threadCounts.insert(TovraQoS_getThreadCount(own));
      }
      expect(TovraQoS_deleteQoS(own) == 0, "own delete");
    });
  }
  // The checks below read threadCounts without the lock, and shared is deleted, so every worker
  // must have ended.
  for (std::thread& thread : threads) thread.join();
  expect(TovraQoS_getThreadCount(shared) == 0, "shared set empty at the end");
  // Equal counts collapse into one element, so any session with a count other than 3 breaks the
  // equality.
  expect(threadCounts == std::set<int>{3}, "own sets intact");
  expect(TovraQoS_deleteQoS(shared) == 0, "shared delete");
  printf("threaded_client: %d failures\n", gFailures.load());
  return gFailures == 0 ? 0 : 1;
}
