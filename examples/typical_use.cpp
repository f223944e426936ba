// SPDX-License-Identifier: Apache-2.0
// The road of typical use, from C++: the class used directly on a descriptor
// the caller opened, with boosts of its own for two worker threads it starts.
// Run it where /dev/tovra exists:
//
//   tovra-emu run -- ./tovra_example_cxx
#include <fcntl.h>
#include <tovra/tovra_qos.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads that say who they are, then wait until told to finish.
class Workers {
 public:
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) {
      mThreads.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mLock);
        mTids.push_back(static_cast<int32_t>(gettid()));
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mDone; });
      });
    }
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mDone = true;
    }
    mChanged.notify_all();
    for (std::thread& thread : mThreads) thread.join();
  }
  std::vector<int32_t> tids() {
    std::unique_lock<std::mutex> lock(mLock);
    mChanged.wait(lock, [this] { return mTids.size() == mThreads.size(); });
    return mTids;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<int32_t> mTids;
  bool mDone = false;
  std::vector<std::thread> mThreads;
};

}  // namespace

int main() {
  Workers workers(2);
  const std::vector<int32_t> tids = workers.tids();

  const int fd = open("/dev/tovra", O_RDWR | O_SYNC);
  if (fd < 0) {
    std::perror("open /dev/tovra");
    return 1;
  }
  // The session owns fd from here; deleteQoS() closes it.
  auto qos = std::make_unique<tovraQos>(fd);
  if (const int rc = qos->createQoS(); rc != QOS_SUCCESS) {
    std::fprintf(stderr, "create: %s\n", std::strerror(-rc));
    close(fd);  // createQoS failed, so the descriptor is still ours to close
    return 1;
  }

  qos->setScenarioHint(2);    // defaults: CPU 30, DDR 50
  qos->setCPUBoostValue(60);  // overrides the CPU default only
  qos->setThreads(tids.data(), static_cast<int32_t>(tids.size()));
  const int rc = qos->activateQoS();
  std::printf("activate: %d, threads %s, cpu %d, ddr %d (0: the default)\n", rc,
              qos->getThreadsStr().c_str(), qos->getCPUBoostValue(),
              qos->getDDRBoostValue());

  qos->deleteQoS();  // sends the delete command and closes fd
  return rc == QOS_SUCCESS ? 0 : 1;
}
