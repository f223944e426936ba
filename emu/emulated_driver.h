// The emulated QoS driver's logic, free of FUSE: per-open-file ids, the
// protocol checks, fault injection and the event log.
#ifndef TOVRA_EMU_EMULATED_DRIVER_H_
#define TOVRA_EMU_EMULATED_DRIVER_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/qos_protocol.h"

namespace tovra::emu {

enum class Operation { kOpen, kCreate, kRequest, kDelete };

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

// Where events go: one JSON object per line, or a short line for people.
class EventSink {
 public:
  EventSink(FILE* stream, bool json) : mStream(stream), mJson(json) {}
  bool json() const { return mJson; }
  void write(const std::string& line);

 private:
  std::mutex mMutex;
  FILE* mStream;
  bool mJson;
};

class EmulatedDriver {
 public:
  EmulatedDriver(DriverOptions options, EventSink* events);

  // Each returns 0 or the errno to answer with.
  int open(int flags, uint64_t* file);
  int create(uint64_t file, uint64_t* qosId);
  int request(uint64_t file, const device::QosRequest& record);
  int remove(uint64_t file, uint64_t qosId);  // the delete command
  int unknownCommand(uint64_t file, unsigned int command);
  void release(uint64_t file);

  // After the client is gone the kernel sends its releases asynchronously;
  // waits until every open file is released, at most `timeoutMs`.
  bool waitUntilAllReleased(unsigned timeoutMs);

  // The protocol checks of one record on one file; empty when it is sound.
  std::vector<std::string> checkRequest(uint64_t file,
                                        const device::QosRequest& record) const;

 private:
  // Counts the command and tells whether a --fail rule fires for it; also
  // sleeps for a --delay. Called without the lock held.
  int injectedFault(Operation operation);
  void emit(const std::string& op, uint64_t file, const std::string& fields,
            const std::string& human, int result,
            const std::vector<std::string>& violations);

  const DriverOptions mOptions;
  EventSink* const mEvents;
  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  uint64_t mNextFile = 1;
  uint64_t mNextQosId;
  uint64_t mSeq = 0;
  std::map<Operation, uint64_t> mCommandCounts;
  std::map<uint64_t, std::set<uint64_t>> mAliveIds;  // by open file
};

// Errno names both ways: "EINVAL" <-> 22. Numbers are accepted too.
std::optional<int> parseErrno(const std::string& text);
std::string errnoName(int error);

std::optional<Operation> parseOperation(const std::string& name);
const char* operationName(Operation operation);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_EMULATED_DRIVER_H_
