// SPDX-License-Identifier: Apache-2.0
#include "emulated_driver.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "output_text.h"
#include "protocol_checker.h"
#include "thread_owners.h"

namespace tovra::emu {
// Keeps a driver's state in memory: it hands out file numbers and qos ids, checks requests against
// them and returns 0 or an errno value. A command usually looks up its injected fault, makes its
// own checks, changes state under mMutex, and reports its event after dropping the lock. An
// injected error wins over a check's error. mAliveIds holds the ids alive on each open file,
// mBoosts what their last accepted request asked for. An id starts in create and ends in remove or
// with its file in release. At exit, waitForReleases gathers the files still held for reportExit.
EmulatedDriver::EmulatedDriver(DriverOptions options, EventSink* events,
                               ChromeTrace* trace)
    : mOptions(std::move(options)),
      mEvents(events),
      mTrace(trace),
      // The events' t_ms and the trace's ts count from the same moment.
      mStart(trace != nullptr ? trace->start()
                              : std::chrono::steady_clock::now()),
      mNextQosId(mOptions.firstQosId) {}

// Zeros for cpu, ddr and threads mark the end of an id's boosts; remove and traceLeaks pass them
// so that the track drops back.
void EmulatedDriver::traceCounters(uint64_t file, uint64_t qosId, int cpu,
                                   int ddr, int threads) {
  if (mTrace != nullptr) mTrace->counters(file, qosId, cpu, ddr, threads);
}

std::chrono::milliseconds EmulatedDriver::delayOf(Operation operation) const {
  const auto delay = mOptions.delaysMs.find(operation);
  // An operation without an entry is not delayed.
  return std::chrono::milliseconds(
      delay == mOptions.delaysMs.end() ? 0 : delay->second);
}

// Counts this call and returns the error of the first rule that matches, or 0. It takes mMutex
// itself, so callers must not hold it. Each call counts, so a command must ask exactly once.
int EmulatedDriver::injectedFault(Operation operation) {
  uint64_t nth;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    nth = ++mCommandCounts[operation];
  }
  for (const FailRule& rule : mOptions.failures) {
    // onlyNth 0 matches every call. With onlyNth 3, the third call of that operation fails, and
    // the calls before and after it pass this rule.
    if (rule.operation == operation &&
        (rule.onlyNth == 0 || rule.onlyNth == nth)) {
      return rule.error;
    }
  }
  return 0;
}

// Called without mMutex held, so writing the trace and the event does not hold up other commands'
// state changes.
void EmulatedDriver::emit(const Event& event) {
  if (mTrace != nullptr && event.file) {
    const bool refused = event.result != 0;
    // A failed create is named "create refused" in the trace. An interrupted command also carries
    // a nonzero result, EINTR, but keeps its plain name.
    const std::string name = !refused || event.op == "interrupted"
                                 ? event.op
                                 : event.op + " refused";
    mTrace->instant(name, *event.file, event.qosId, event.jsonMembers());
    for (const std::string& violation : event.violations) {
      mTrace->instant("violation", *event.file, event.qosId,
                      "\"op\":" + jsonString(event.op) +
                          ",\"violation\":" + jsonString(violation));
    }
  }
  if (mEvents == nullptr) return;
  mEvents->write(event, std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - mStart)
                            .count());
}

int EmulatedDriver::open(int flags, uint64_t* file) {
  int result = injectedFault(Operation::kOpen);
  std::vector<std::string> violations;
  // Only the access mode bits count: O_RDWR | O_CLOEXEC passes, while O_RDONLY gives EACCES.
  if ((flags & O_ACCMODE) != O_RDWR) {
    violations.push_back("access mode is not O_RDWR");
    if (result == 0) result = EACCES;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    *file = mNextFile++;
    // A refused open still uses up a file number, which its event needs, but gets no entry here.
    // The empty set marks the file as open, so waitForReleases waits for it even if no id is ever
    // created on it.
    if (result == 0) mAliveIds[*file];
  }
  char flagsText[16];
  snprintf(flagsText, sizeof(flagsText), "0x%x", static_cast<unsigned>(flags));
  emit({"open",
        *file,
        std::nullopt,
        {textField("flags", flagsText)},
        result,
        violations});
  return result;
}

// Writes *qosId only on success; on failure the event carries no id. A full file is tested before
// idWritable, so ENOSPC wins over EFAULT when both apply.
int EmulatedDriver::create(uint64_t file, uint64_t* qosId, bool idWritable) {
  int result = injectedFault(Operation::kCreate);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& alive = mAliveIds[file];
    // A full file is not the caller's fault, so it is no violation.
    if (alive.size() >= static_cast<size_t>(device::kMaxSessionsPerFile)) {
      result = ENOSPC;
    } else if (!idWritable) {
      // The module hands the id out, cannot write it and takes it back.
      ++mNextQosId;
      result = EFAULT;
    } else {
      *qosId = mNextQosId++;
      alive.insert(*qosId);
    }
  }
  emit({"create",
        file,
        result == 0 ? std::optional<uint64_t>(*qosId) : std::nullopt,
        {},
        result,
        {}});
  return result;
}

// Gathers all violations rather than stopping at the first, so one event shows everything wrong
// with the record. A file that is not open reads the same as an id that is not alive on it.
std::vector<std::string> EmulatedDriver::checkRequest(
    uint64_t file, const device::QosRequest& record) const {
  std::vector<std::string> violations;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto alive = mAliveIds.find(file);
    if (alive == mAliveIds.end() || alive->second.count(record.qos_id) == 0) {
      violations.push_back("qos_id " + hex(record.qos_id) +
                           " is not alive on this file");
    }
  }
  for (std::string& violation : recordViolations(record)) {
    violations.push_back(std::move(violation));
  }
  return violations;
}

int EmulatedDriver::request(uint64_t file, const device::QosRequest& record,
                            pid_t callerTid) {
  // The checks below run even when a fault is injected: the event then shows the injected error
  // together with the caller's own violations.
  int result = injectedFault(Operation::kRequest);
  const std::vector<std::string> violations = checkRequest(file, record);
  if (result == 0 && !violations.empty()) result = EINVAL;
  // The owner rule comes after the record's own rules, as in the module.
  const ThreadOwners owners =
      violations.empty() ? threadOwners(callerTid, record.threads,
                                        std::min<unsigned>(record.thread_count,
                                                           QOS_MAX_THREADS))
                         : ThreadOwners{};
  if (result == 0 && owners.refused()) result = EPERM;
  std::vector<std::pair<int32_t, unsigned>> combined;
  unsigned ddrFloor = 0;
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces what this id asked for before. It has to be stored before the combined values are
    // worked out below, so that they include this request.
    mBoosts[file][record.qos_id] = {record.cpu_boost, record.ddr_boost,
                                    owners.keys};
    // keys and threads run in parallel: the key finds the same thread in other sessions' requests,
    // and threads gives the number to report for it.
    for (size_t i = 0; i < owners.keys.size(); ++i)
      combined.emplace_back(owners.threads[i], combinedBoost(owners.keys[i]));
    ddrFloor = ddrFloorLocked();
  }

  // The threads array is read only up to QOS_MAX_THREADS, whatever count the caller sent; the
  // event's thread_count still shows the count as sent.
  const unsigned valid = record.thread_count > QOS_MAX_THREADS
                             ? QOS_MAX_THREADS
                             : record.thread_count;
  Event event{
      "request",
      file,
      record.qos_id,
      {numberField("ddr_boost", record.ddr_boost),
       numberField("cpu_boost", record.cpu_boost),
       numberField("thread_count", record.thread_count),
       numbersField("threads", std::vector<int64_t>(record.threads,
                                                    record.threads + valid))},
      result,
      violations};
  if (owners.refused()) {
    event.fields.push_back(numbersField(
        "foreign_threads",
        std::vector<int64_t>(owners.foreign.begin(), owners.foreign.end())));
  }
  if (result == 0) {
    // What a driver would now give each named thread, and the DDR floor.
    std::vector<std::pair<int64_t, int64_t>> given(combined.begin(),
                                                   combined.end());
    event.fields.push_back(
        pairsField("combined", "thread", "cpu_boost", given));
    event.fields.push_back(numberField("ddr_floor", ddrFloor));
  }
  emit(event);
  if (result == 0) {
    traceCounters(file, record.qos_id, record.cpu_boost, record.ddr_boost,
                  record.thread_count);
  }
  return result;
}

// The highest cpu boost of any session on any file that names this thread, not the sum: sessions
// asking for 30 and 70 give 70. It is 0 when no session names it. The caller holds mMutex, since
// this walks mBoosts.
unsigned EmulatedDriver::combinedBoost(const std::string& thread) const {
  unsigned boost = 0;
  for (const auto& [file, sessions] : mBoosts) {
    for (const auto& [id, session] : sessions) {
      if (std::find(session.threads.begin(), session.threads.end(), thread) !=
          session.threads.end()) {
        boost = std::max<unsigned>(boost, session.cpu);
      }
    }
  }
  return boost;
}

// The highest ddr boost over all sessions, whichever threads they name; 0 when there are none. The
// caller holds mMutex.
unsigned EmulatedDriver::ddrFloorLocked() const {
  unsigned floor = 0;
  for (const auto& [file, sessions] : mBoosts)
    for (const auto& [id, session] : sessions)
      floor = std::max<unsigned>(floor, session.ddr);
  return floor;
}

int EmulatedDriver::remove(uint64_t file, uint64_t qosId) {
  int result = injectedFault(Operation::kDelete);
  std::vector<std::string> violations;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& alive = mAliveIds[file];
    // An id created on another file counts as not alive here, since each file has its own set.
    if (alive.count(qosId) == 0) {
      violations.push_back("qos_id " + hex(qosId) +
                           " is not alive on this file");
      if (result == 0) result = EINVAL;
    } else if (result == 0) {
      alive.erase(qosId);
      // Dropping the boosts with the id takes them out of later combined values. An id that never
      // had a request has nothing here, and the erase does nothing.
      mBoosts[file].erase(qosId);
    }
  }
  emit({"delete", file, qosId, {}, result, violations});
  if (result == 0) traceCounters(file, qosId, 0, 0, 0);
  return result;
}

// Does not go through injectedFault, so unknown commands leave the counts of the known operations
// as they were.
int EmulatedDriver::unknownCommand(uint64_t file, unsigned int command) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08x", command);
  emit({"unknown",
        file,
        std::nullopt,
        {textField("command", text)},
        ENOTTY,
        {}});
  return ENOTTY;
}

namespace {

EventField leakedField(const std::vector<uint64_t>& ids) {
  std::vector<std::string> leaked;
  for (const uint64_t id : ids) leaked.push_back(hex(id));
  return textsField("leaked", leaked);
}

}  // namespace

void EmulatedDriver::release(uint64_t file) {
  // The ids are copied out under the lock so that the reporting below can run without it.
  std::vector<uint64_t> leaked;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto alive = mAliveIds.find(file);
    if (alive != mAliveIds.end()) {
      leaked.assign(alive->second.begin(), alive->second.end());
    }
  }
  emit({"release", file, std::nullopt, {leakedField(leaked)}, 0, {}});
  traceLeaks(file, leaked);
  // Forgotten only once its event is out: waitForReleases must not let the
  // emulator leave while a release is still being reported.
  std::lock_guard<std::mutex> lock(mMutex);
  mAliveIds.erase(file);  // a closed file takes its ids with it
  mBoosts.erase(file);
  mReleased.notify_all();
}

// A leaked id's track gets an instant, and its boosts end with the file.
void EmulatedDriver::traceLeaks(uint64_t file,
                                const std::vector<uint64_t>& ids) {
  if (mTrace == nullptr) return;
  for (const uint64_t id : ids) {
    mTrace->instant("leaked", file, id, "");
    mTrace->counters(file, id, 0, 0, 0);
  }
}

// An interrupted command was never carried out, so it is not counted for
// --fail's @N either.
void EmulatedDriver::interrupted(Operation operation, uint64_t file) {
  emit({"interrupted",
        file,
        std::nullopt,
        {textField("command", operationName(operation))},
        EINTR,
        {}});
}

// Returns the files still open when the wait ends, with their alive ids; empty when all were
// released. A null stop leaves the time limit as the only bound, and a limit of 0 returns what is
// open now without waiting.
std::vector<UnreleasedFile> EmulatedDriver::waitForReleases(
    unsigned limitMs, const std::atomic<bool>* stop) {
  // Bounded in all, however often a holder reopens the node; looked at in
  // short steps, since a signal handler can only set `stop`.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  constexpr auto kStep = std::chrono::milliseconds(20);
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mAliveIds.empty()) {
    if (stop != nullptr && stop->load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Sleeps one step or what is left of the limit, whichever is shorter: with limitMs 50 and no
    // release, about 20, 20 and 10 ms. The lock is let go meanwhile, which release needs to erase
    // its file. A spurious wakeup only runs the loop's tests again.
    mReleased.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                 kStep, deadline - now));
  }
  std::vector<UnreleasedFile> unreleased;
  for (const auto& [file, ids] : mAliveIds) {
    unreleased.push_back({file, std::vector<uint64_t>(ids.begin(), ids.end())});
  }
  return unreleased;
}

void EmulatedDriver::reportExit(const std::vector<UnreleasedFile>& unreleased,
                                std::chrono::milliseconds waited) {
  // Each file still held gets its own event and trace marks before the closing "exit" event, which
  // carries their number. With no file, that last event goes to the event sink but not to the
  // trace.
  for (const UnreleasedFile& file : unreleased) {
    emit({"unreleased",
          file.file,
          std::nullopt,
          {leakedField(file.aliveIds)},
          0,
          {}});
    traceLeaks(file.file, file.aliveIds);
  }
  // The emulator's own end, on no file.
  emit({"exit",
        std::nullopt,
        std::nullopt,
        {numberField("waited_ms", static_cast<uint64_t>(waited.count())),
         numberField("unreleased", unreleased.size())},
        0,
        {}});
}

}  // namespace tovra::emu
