// SPDX-License-Identifier: Apache-2.0
// The emulated QoS driver's logic, free of FUSE: per-open-file ids, the
// protocol checks, fault injection and the event log.
#ifndef TOVRA_EMU_EMULATED_DRIVER_H_
#define TOVRA_EMU_EMULATED_DRIVER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chrome_trace.h"
#include "device/qos_protocol.h"
#include "event_sink.h"
#include "names.h"

namespace tovra::emu {

// --fail CMD=ERRNO[@N]: fail every such command, or only the Nth (1-based).
struct FailRule {
  Operation operation;
  int error;
  uint64_t onlyNth;  // 0: every one
};

struct DriverOptions {
  uint64_t firstQosId = 1;
  std::vector<FailRule> failures;
  std::map<Operation, unsigned> delaysMs;
};

// An open file that was not released when the emulator stopped waiting.
struct UnreleasedFile {
  uint64_t file;
  std::vector<uint64_t> aliveIds;
};

class EmulatedDriver {
 public:
  // `trace` (--trace) may be null.
  EmulatedDriver(DriverOptions options, EventSink* events,
                 ChromeTrace* trace = nullptr);

  // Each returns 0 or the errno to answer with.
  int open(int flags, uint64_t* file);
  // idWritable: whether the caller's word takes the id; when not, the id
  // is used up and the create answers EFAULT, as the module does.
  int create(uint64_t file, uint64_t* qosId, bool idWritable = true);
  // `callerTid`: the calling thread in the emulator's PID namespace, as
  // FUSE gives it; 0 when it is outside, and the owner rule then cannot be
  // looked at (every ID counts as no thread).
  int request(uint64_t file, const device::QosRequest& record, pid_t callerTid);
  int remove(uint64_t file, uint64_t qosId);  // the delete command
  int unknownCommand(uint64_t file, unsigned int command);
  void release(uint64_t file);

  // How long to hold back the answer to `operation` (--delay).
  std::chrono::milliseconds delayOf(Operation operation) const;
  // A delayed command that its caller interrupted before it was answered:
  // answered with EINTR, and never carried out.
  void interrupted(Operation operation, uint64_t file);

  // After the client is gone the kernel sends its releases asynchronously.
  // Waits until every open file is released, at most `limitMs` in all, or
  // until `stop` (when given) is set. Returns the files still open.
  std::vector<UnreleasedFile> waitForReleases(
      unsigned limitMs, const std::atomic<bool>* stop = nullptr);
  // Reports each file still open, with its ids as leaked, and one closing
  // event that says how long the wait took.
  void reportExit(const std::vector<UnreleasedFile>& unreleased,
                  std::chrono::milliseconds waited);

  // The protocol checks of one record on one file; empty when it is sound.
  std::vector<std::string> checkRequest(uint64_t file,
                                        const device::QosRequest& record) const;

 private:
  // Counts the command and tells whether a --fail rule fires for it.
  int injectedFault(Operation operation);
  // One event, on the events sink and, as an instant on the track of the
  // file (and id, when there is one), on the trace.
  void emit(const Event& event);
  void traceCounters(uint64_t file, uint64_t qosId, int cpu, int ddr,
                     int threads);
  void traceLeaks(uint64_t file, const std::vector<uint64_t>& ids);
  // The combination rule, with mMutex held: the largest CPU boost of the
  // live sessions naming a thread, and the largest DDR boost of all.
  unsigned combinedBoost(const std::string& thread) const;
  unsigned ddrFloorLocked() const;

  // A live session's last accepted request.
  struct SessionBoost {
    unsigned cpu;
    unsigned ddr;
    std::vector<std::string> threads;  // ThreadOwners::keys
  };

  const DriverOptions mOptions;
  EventSink* const mEvents;
  ChromeTrace* const mTrace;
  const std::chrono::steady_clock::time_point mStart;
  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  uint64_t mNextFile = 1;
  uint64_t mNextQosId;
  std::map<Operation, uint64_t> mCommandCounts;
  std::map<uint64_t, std::set<uint64_t>> mAliveIds;              // by open file
  std::map<uint64_t, std::map<uint64_t, SessionBoost>> mBoosts;  // file, id
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_EMULATED_DRIVER_H_
