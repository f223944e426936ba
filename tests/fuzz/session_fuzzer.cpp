// SPDX-License-Identifier: Apache-2.0
// Model-based fuzzing: a byte string is decoded into operations on up to two
// sessions, with driver faults and log-level changes mixed in. Every result,
// every logged line and every record sent is compared with a small reference
// model of the sessions, written here without looking at the library's code.
//
// corpus/: the named inputs are hand-written seeds; cov-* were kept by a
// coverage merge of a fuzzing run (-merge=1 -use_counters=0). Every build
// replays them all (fuzz.corpus_replay). An input that made the model and
// the library diverge belongs there too, once the fault is fixed.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "log_recorder.h"
#include "property_script.h"
#include "tovra/tovra_qos.h"

namespace {

using tovra::device::QOS_IOC_CREATE;
using tovra::device::QOS_IOC_DELETE;
using tovra::device::QOS_IOC_REQUEST;
using tovra::device::QosRequest;
using tovra::testing::FakeDriver;
using tovra::testing::LogRecorder;
using tovra::testing::PropertyScript;

// Decodes each input into steps on two session slots, runs every step on the real library and on a
// model, and aborts at the first difference. A step makes the library call, updates the model,
// queues the log lines it expects in World and compares the result; checkLines() then compares the
// log. The driver and property fakes are scripted together with the World fields that mirror them,
// so the two must change in the same step. Aborting is what makes a difference visible to the
// fuzzer or to the replay program.
[[noreturn]] void diverged(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "model divergence: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool done() const { return mOffset >= mSize; }
  // Past the end every byte reads as 0, so an operation whose arguments are cut off still runs,
  // with the first entry of each table it picks from.
  uint8_t byte() { return mOffset < mSize ? mData[mOffset++] : 0; }
  template <typename T, size_t N>
  T pick(const T (&choices)[N]) {
    return choices[byte() % N];
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mOffset = 0;
};

// pick() takes a byte modulo the table's length, so byte 23 selects entry 3 of these 20, INT_MAX.
// Changing the length or order of a table changes what the stored corpus inputs decode to.
const int32_t kThreadIds[] = {0, -1, INT_MIN, INT_MAX, 1,  2,  3,  7,  42, 300,
                              5, 6,  8,       9,       10, 11, 12, 13, 14, 15};
const int32_t kCounts[] = {0, -1, -4, INT_MIN, 1, 2, 3, 16, 31, 32, 33, 40};
const uint16_t kBoosts[] = {0, 1, 50, 99, 100, 101, 65535};
const uint16_t kHints[] = {0, 1, 2, 3, 4, 65535};
const int kLevels[] = {0, 1, -1, 2};
const int kErrnos[] = {0, EPERM, EINVAL, ENOENT, EINTR, EIO, EBADF};
const char* const kProperties[] = {
    nullptr, "",     "0",          "1",          "-1",
    "abc",   " 12x", "4294967296", "4294967297", "99999999999999999999",
    "0x1"};

// ---- the model ------------------------------------------------------------

struct Line {
  int priority;
  std::string text;
};

std::string format(const char* pattern, ...) {
  // Text is cut at 1023 characters here but at 2047 in the log recorder, so an expected line has
  // to stay below the smaller limit to compare equal.
  char text[1024];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof(text), pattern, args);
  va_end(args);
  return text;
}

// strtol's reading in base 10 on a 64-bit value, then the low 32 bits.
int modelLevel(const char* property) {
  // Unset and empty are treated alike, as the scripted property_get answers both with the caller's
  // default.
  const char* text = property == nullptr || *property == '\0' ? "0" : property;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  unsigned __int128 magnitude = 0;
  bool overflow = false;
  // Reading stops at the first character that is no digit: " 12x" gives 12, while "0x1" and "abc"
  // give 0.
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + static_cast<unsigned>(*text - '0');
    // Once set, the flag stays set, so further digits cannot bring an overlong number back into
    // range.
    if (magnitude > (static_cast<unsigned __int128>(1) << 63)) overflow = true;
  }
  int64_t value;
  if (negative) {
    // A magnitude of exactly 2^63 is taken here too: it fits no positive int64_t, so it could not
    // be converted first and negated afterwards.
    value = overflow || magnitude >= (static_cast<unsigned __int128>(1) << 63)
                ? INT64_MIN
                : -static_cast<int64_t>(magnitude);
  } else {
    value = overflow || magnitude > static_cast<unsigned __int128>(INT64_MAX)
                ? INT64_MAX
                : static_cast<int64_t>(magnitude);
  }
  // Only the low 32 bits survive: "4294967296" becomes 0 and "4294967297" becomes 1, while
  // "99999999999999999999" is first clamped to INT64_MAX and then becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A session without a descriptor stays kConstructed, because its create and delete both fail with
// EBADF. kClosed follows the deleteQoS method on a real descriptor; from then on activate, create
// and delete are skipped, while the thread, boost and hint operations still run.
enum class State { kConstructed, kCreated, kClosed };

// A null object marks an empty slot. A cpu or ddr of 0 means no explicit boost, which lets the
// hint's default apply. The set keeps ids unique and ascending, and that order is the one expected
// in both the record and the thread list text.
struct ModelSession {
  tovraQos* object = nullptr;
  bool madeByEntryPoint = false;  // else constructed here with fd -1
  State state = State::kConstructed;
  bool hasFd = false;
  uint64_t qosId = 0;
  uint16_t ddr = 0, cpu = 0, hint = 0;
  std::set<int32_t> ids;
};

// Mirrors the state outside the sessions: the library's log level, the scripted property, the next
// id the fake driver hands out and the fault set for each driver call. It lives for one input, as
// does the fake's command history that requestsSeen counts.
struct World {
  ModelSession sessions[2];
  int level = 0;
  const char* property = nullptr;
  uint64_t nextDriverId = 1;
  int openErrno = 0, createErrno = 0, requestErrno = 0, deleteErrno = 0;
  std::vector<Line> expected;
  size_t requestsSeen = 0;

  void error(const std::string& text) { expected.push_back({6, text}); }
  void info(const std::string& text) {
    // Any level other than 0 enables info lines, -1 included; error lines are expected at every
    // level.
    if (level != 0) expected.push_back({4, text});
  }
};

void expectResult(const char* what, long actual, long wanted) {
  if (actual != wanted)
    diverged("%s returned %ld, model says %ld", what, actual, wanted);
}

void checkLines(World& world, const char* after) {
  const auto lines = LogRecorder::instance().lines();
  // Both the log and the expected list are emptied on each check, so a comparison covers only the
  // lines since the previous one. Lines must match in order, priority, text and tag.
  LogRecorder::instance().reset();
  if (lines.size() != world.expected.size()) {
    for (const auto& line : lines)
      fprintf(stderr, "  got %d %s\n", line.priority, line.text.c_str());
    for (const auto& line : world.expected)
      fprintf(stderr, "  want %d %s\n", line.priority, line.text.c_str());
    diverged("%s: %zu lines, model says %zu", after, lines.size(),
             world.expected.size());
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].priority != world.expected[i].priority ||
        lines[i].text != world.expected[i].text || lines[i].tag != "tovra") {
      diverged("%s: line %zu is '%s' (%d), model says '%s' (%d)", after, i,
               lines[i].text.c_str(), lines[i].priority,
               world.expected[i].text.c_str(), world.expected[i].priority);
    }
  }
  world.expected.clear();
}

// The defaults by hint, as the documentation gives them.
void defaultsFor(uint16_t hint, uint16_t* cpu, uint16_t* ddr) {
  switch (hint) {
    case 1:
      *cpu = 90;
      *ddr = 100;
      return;
    case 2:
      *cpu = 30;
      *ddr = 50;
      return;
    case 3:
      *cpu = 5;
      *ddr = 0;
      return;
    default:
      *cpu = 0;
      *ddr = 0;
  }
}

void expectRecordSent(World& world, const ModelSession& session) {
  const auto requests = FakeDriver::instance().commands(QOS_IOC_REQUEST);
  // The fake keeps all requests of the input, so exactly one more than last time is expected. A
  // request wrongly sent by an activation that should have been refused makes the next count
  // wrong.
  if (requests.size() != world.requestsSeen + 1)
    diverged("request not sent exactly once");
  world.requestsSeen = requests.size();
  QosRequest wanted;
  // The comparison below covers every byte, so unused thread entries, reserved bytes and any
  // padding must be zero on both sides.
  std::memset(&wanted, 0, sizeof(wanted));
  uint16_t cpuDefault, ddrDefault;
  defaultsFor(session.hint, &cpuDefault, &ddrDefault);
  wanted.qos_id = session.qosId;
  // An explicit boost replaces its own default only: with hint 2, cpu 99 and ddr 0, the record
  // holds cpu 99 and ddr 50.
  wanted.cpu_boost = session.cpu != 0 ? session.cpu : cpuDefault;
  wanted.ddr_boost = session.ddr != 0 ? session.ddr : ddrDefault;
  wanted.thread_count = static_cast<uint16_t>(session.ids.size());
  int i = 0;
  for (const int32_t id : session.ids) wanted.threads[i++] = id;
  if (std::memcmp(&wanted, &requests.back().request, sizeof(wanted)) != 0) {
    diverged("record differs from the model's");
  }
}

std::string listText(const std::set<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids)
    text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// ---- operations -----------------------------------------------------------

void makeSession(World& world, int slot, bool throughEntryPoint) {
  ModelSession& session = world.sessions[slot];
  // Overwrites the slot without freeing anything, so a session already there must go through
  // releaseSession() first.
  session = ModelSession{};
  if (!throughEntryPoint) {
    session.object = new tovraQos(-1);
    // Construction alone applies the property to the log level, even with no descriptor.
    world.level = modelLevel(world.property);
    return;
  }
  tovraQos* made = TovraQoS_createQoS();
  // A failed open comes before the property is read, so the level stays as it was. A failed create
  // comes after it, so the new level holds although no session results.
  if (world.openErrno != 0) {
    world.error(format("open tovra device node fail, errno(%d/%s)\n",
                       world.openErrno, strerror(world.openErrno)));
    if (made != nullptr) diverged("create succeeded despite the open failure");
    return;
  }
  world.level = modelLevel(world.property);
  if (world.createErrno != 0) {
    world.error(format("create qos fail(%s)\n", strerror(world.createErrno)));
    if (made != nullptr)
      diverged("create succeeded despite the create failure");
    return;
  }
  if (made == nullptr) diverged("create failed, model says it succeeds");
  session.object = made;
  session.madeByEntryPoint = true;
  session.hasFd = true;
  session.state = State::kCreated;
  // The id advances only on success; a create that fails uses none up.
  session.qosId = world.nextDriverId++;
  world.info(format("create qos success, qos_id=%lx\n", session.qosId));
}

void releaseSession(World& world, int slot) {
  ModelSession& session = world.sessions[slot];
  if (session.object == nullptr) return;
  if (session.madeByEntryPoint && session.state != State::kClosed) {
    // A driver failure shows only in the log here, as the result is 0 either way. The call also
    // disposes of the object, so no delete follows as it does in the other two branches.
    const int result = TovraQoS_deleteQoS(session.object);
    if (world.deleteErrno != 0) {
      world.error(format("delete qos fail(%s)\n", strerror(world.deleteErrno)));
    } else {
      world.info(format("delete qos success, qos_id=%lx\n", session.qosId));
    }
    expectResult("TovraQoS_deleteQoS", result, 0);
  } else if (!session.madeByEntryPoint) {
    // With no descriptor the call returns early and leaves the object to its creator.
    expectResult("TovraQoS_deleteQoS(fd -1)",
                 TovraQoS_deleteQoS(session.object), -EBADF);
    delete session.object;
  } else {
    delete session.object;  // closed by the method: only destruction is left
  }
  session = ModelSession{};
}

void addOne(World& world, ModelSession& session, int32_t id, bool inBatch) {
  if (id < 0) {
    world.error(format("Invalid thread ID: %d", id));
    return;
  }
  // The limit is checked before looking for duplicates, so a full session refuses even an id it
  // already holds. A batch skips this test because its caller has compared the whole count with
  // the free places.
  if (!inBatch && session.ids.size() == QOS_MAX_THREADS) {
    world.error("Threads count exceeds the limit");
    return;
  }
  session.ids.insert(id);
}

void step(World& world, Input& input) {
  // Bit 0 selects the slot, bit 1 the C function or the method, and the rest the operation. Opcode
  // 35 (binary 100011) means slot 1, the C function and operation 8, activate.
  const uint8_t opcode = input.byte();
  const int slot = opcode & 1;
  ModelSession& session = world.sessions[slot];
  tovraQos* qos = session.object;
  const bool viaC = (opcode & 2) != 0;
  const bool deviceUsable = session.state != State::kClosed;

  switch ((opcode >> 2) % 18) {
    case 0:
      if (qos == nullptr) return;
      {
        const int32_t id = input.pick(kThreadIds);
        const int result =
            viaC ? TovraQoS_setThread(qos, id) : qos->setThread(id);
        int wanted = 0;
        // Worked out before addOne() changes the set; afterwards, an id that took the last free
        // place would look like one refused for lack of room.
        if (id < 0 || session.ids.size() == QOS_MAX_THREADS) wanted = -EINVAL;
        addOne(world, session, id, false);
        expectResult("setThread", result, wanted);
      }
      break;
    case 1:
      if (qos == nullptr) return;
      {
        const int32_t id = input.pick(kThreadIds);
        const int result =
            viaC ? TovraQoS_unsetThread(qos, id) : qos->unsetThread(id);
        int wanted = 0;
        if (id < 0) {
          world.error(format("Invalid thread ID: %d", id));
          wanted = -EINVAL;
        } else if (session.ids.erase(id) == 0) {
          // A valid id that is absent gives ENOENT, a negative one EINVAL, and each logs one line.
          world.error(format("Thread %d not found", id));
          wanted = -ENOENT;
        }
        expectResult("unsetThread", result, wanted);
      }
      break;
    case 2:
    case 3: {
      if (qos == nullptr) return;
      const bool adding = ((opcode >> 2) % 18) == 2;
      const int32_t count = input.pick(kCounts);
      std::vector<int32_t> entries;
      for (int32_t i = 0; i < count && i < 64; ++i)
        entries.push_back(input.pick(kThreadIds));
      // With a count below 1 the library gets a null array, so it has to reject the count before
      // reading any entry.
      const int32_t* array = count < 1 ? nullptr : entries.data();
      int result;
      if (adding) {
        result = viaC ? TovraQoS_setThreads(qos, array, count)
                      : qos->setThreads(array, count);
      } else {
        result = viaC ? TovraQoS_unsetThreads(qos, array, count)
                      : qos->unsetThreads(array, count);
      }
      int wanted = 0;
      if (count < 1) {
        world.error("Invalid thread count");
        wanted = -EINVAL;
      } else if (adding) {
        // The count is compared with the free places before duplicates are merged, so three copies
        // of one id need three places. A batch that does not fit adds nothing.
        if (QOS_MAX_THREADS - static_cast<int>(session.ids.size()) < count) {
          world.error("Threads count exceeds the limit");
          wanted = -EINVAL;
        } else {
          // Negative ids are logged and skipped without failing the batch: {5, -1, 5} adds 5, logs
          // one error and returns 0.
          for (const int32_t id : entries) addOne(world, session, id, true);
        }
      } else {
        // Each entry that cannot be removed logs two lines, and the rest are still processed. If 5
        // is present, {5, 5} removes it once, logs two errors for the second entry and returns -1,
        // as 1 is less than 2.
        int removed = 0;
        for (const int32_t id : entries) {
          if (id < 0) {
            world.error(format("Invalid thread ID: %d", id));
          } else if (session.ids.erase(id) == 1) {
            ++removed;
            continue;
          } else {
            world.error(format("Thread %d not found", id));
          }
          world.error(format("Thread %d not found in QoS", id));
        }
        if (removed < count) wanted = -1;
      }
      expectResult(adding ? "setThreads" : "unsetThreads", result, wanted);
      break;
    }
    case 4:
      if (qos == nullptr) return;
      expectResult("getThreadCount",
                   viaC ? TovraQoS_getThreadCount(qos) : qos->getThreadCount(),
                   static_cast<long>(session.ids.size()));
      break;
    case 5:
    case 6: {
      if (qos == nullptr) return;
      const bool cpu = ((opcode >> 2) % 18) == 5;
      const uint16_t value = input.pick(kBoosts);
      int result;
      if (cpu) {
        result = viaC ? TovraQoS_setCPUBoostValue(qos, value)
                      : qos->setCPUBoostValue(value);
      } else {
        result = viaC ? TovraQoS_setDDRBoostValue(qos, value)
                      : qos->setDDRBoostValue(value);
      }
      expectResult("set boost", result, value > 100 ? -EINVAL : 0);
      // A value above 100 is refused without a log line and leaves the old boost in place. Both
      // getters are read afterwards, to show that setting one boost does not alter the other.
      if (value <= 100) (cpu ? session.cpu : session.ddr) = value;
      expectResult(
          "getCPUBoostValue",
          viaC ? TovraQoS_getCPUBoostValue(qos) : qos->getCPUBoostValue(),
          session.cpu);
      expectResult(
          "getDDRBoostValue",
          viaC ? TovraQoS_getDDRBoostValue(qos) : qos->getDDRBoostValue(),
          session.ddr);
      break;
    }
    case 7: {
      if (qos == nullptr) return;
      const uint16_t hint = input.pick(kHints);
      if (viaC) {
        const int result = TovraQoS_setScenarioHint(qos, hint);
        // The C function refuses hints above 3 and keeps the old one. The method below stores any
        // value, and an unknown hint then has defaults of 0.
        if (hint > 3) {
          world.error(format("Unknown hint value: %d", hint));
          expectResult("TovraQoS_setScenarioHint", result, -EINVAL);
        } else {
          session.hint = hint;
          expectResult("TovraQoS_setScenarioHint", result, 0);
        }
      } else {
        expectResult("setScenarioHint", qos->setScenarioHint(hint), 0);
        session.hint = hint;
      }
      break;
    }
    case 8:
    case 9: {
      if (qos == nullptr || !deviceUsable) return;
      const int result = viaC ? TovraQoS_activateQoS(qos) : qos->activateQoS();
      if (!session.hasFd) {
        expectResult("activateQoS", result, -EBADF);
      } else if (session.cpu != 0 && session.ids.empty()) {
        world.error("Set CPU Boost without given threads is not allowed\n");
        expectResult("activateQoS", result, -EINVAL);
      } else {
        uint16_t cpuDefault, ddrDefault;
        defaultsFor(session.hint, &cpuDefault, &ddrDefault);
        world.info(
            format("activateQoS(id:%lx) called with hint: %d, cpu boost: %d, "
                   "ddr_boost: %d, threads(%zu): %s\n",
                   session.qosId, session.hint,
                   session.cpu != 0 ? session.cpu : cpuDefault,
                   session.ddr != 0 ? session.ddr : ddrDefault,
                   session.ids.size(), listText(session.ids).c_str()));
        // The record is checked before the scripted fault is considered, since a request that the
        // driver fails has still reached it.
        expectRecordSent(world, session);
        if (world.requestErrno != 0) {
          world.error(
              format("request qos fail(%s)\n", strerror(world.requestErrno)));
          // Activation reports a driver failure as the positive errno, whereas createQoS returns
          // it negated.
          expectResult("activateQoS", result, world.requestErrno);
        } else {
          world.info(
              format("request qos success, qos_id=%lx\n", session.qosId));
          expectResult("activateQoS", result, 0);
        }
      }
      break;
    }
    case 10:
      if (qos == nullptr) return;
      if (qos->getThreadsStr() != listText(session.ids))
        diverged("getThreadsStr");
      break;
    case 11:
      __atomic_store_n(&gLogLevel, world.level = input.pick(kLevels),
                       __ATOMIC_RELAXED);
      break;
    case 12:
      // Has no effect on the current log level; the value counts the next time a session is made.
      world.property = input.pick(kProperties);
      PropertyScript::instance().set(
          world.property == nullptr
              ? std::nullopt
              : std::optional<std::string>(world.property));
      break;
    case 13: {
      // A fault stays in force for later steps until another pick replaces it, and picking 0
      // clears it.
      const int error = input.pick(kErrnos);
      switch (input.byte() % 4) {
        case 0:
          FakeDriver::instance().failOpen(world.openErrno = error);
          break;
        case 1:
          FakeDriver::instance().failCommand(QOS_IOC_CREATE,
                                             world.createErrno = error);
          break;
        case 2:
          FakeDriver::instance().failCommand(QOS_IOC_REQUEST,
                                             world.requestErrno = error);
          break;
        default:
          FakeDriver::instance().failCommand(QOS_IOC_DELETE,
                                             world.deleteErrno = error);
      }
      break;
    }
    case 14:
      if (qos == nullptr || !deviceUsable) return;
      {
        const int result = qos->createQoS();
        // Without a descriptor the result is EBADF whatever fault is scripted, and unlike
        // activation this logs a line. Any failure leaves the session's earlier id and state
        // untouched.
        const int error = session.hasFd ? world.createErrno : EBADF;
        if (error != 0) {
          world.error(format("create qos fail(%s)\n", strerror(error)));
          expectResult("createQoS", result, -error);
        } else {
          session.qosId = world.nextDriverId++;
          session.state = State::kCreated;
          world.info(format("create qos success, qos_id=%lx\n", session.qosId));
          expectResult("createQoS", result, 0);
        }
      }
      break;
    case 15:
      if (qos == nullptr || !deviceUsable) return;
      {
        const int result = qos->deleteQoS();
        if (!session.hasFd) {
          expectResult("deleteQoS", result, -EBADF);
          break;
        }
        if (world.deleteErrno != 0) {
          world.error(
              format("delete qos fail(%s)\n", strerror(world.deleteErrno)));
        } else {
          world.info(format("delete qos success, qos_id=%lx\n", session.qosId));
        }
        expectResult("deleteQoS", result, world.deleteErrno);
        // The descriptor is gone even when the driver fails the delete, so the session counts as
        // closed in both cases.
        session.state = State::kClosed;
      }
      break;
    case 16:
      releaseSession(world, slot);
      makeSession(world, slot, viaC);
      break;
    default:
      releaseSession(world, slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeDriver& driver = FakeDriver::instance();
  // The fakes and the log level are global and outlive an input, so each run starts by resetting
  // them; otherwise a result would depend on the inputs before it.
  driver.reset();
  LogRecorder::instance().reset();
  PropertyScript::instance().reset();
  __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED);

  World world;
  driver.setNextQosId(world.nextDriverId);
  Input input(data, size);
  // Slot 0 starts with an open session, so even short inputs reach the operations; slot 1 stays
  // empty until a step fills it.
  makeSession(world, 0, true);
  checkLines(world, "first create");
  // Each step reads at least its opcode, so the input always runs out; the cap of 256 bounds the
  // time spent on long ones.
  for (int steps = 0; !input.done() && steps < 256; ++steps) {
    step(world, input);
    checkLines(world, "a step");
  }
  // Faults off so that cleanup is predictable.
  driver.failOpen(world.openErrno = 0);
  driver.failCommand(QOS_IOC_DELETE, world.deleteErrno = 0);
  releaseSession(world, 0);
  releaseSession(world, 1);
  checkLines(world, "cleanup");
  // By now each session has been released or closed by its own method, so a descriptor the fake
  // still lists as open is a leak.
  if (!driver.openDeviceFds().empty()) diverged("descriptor left open");
  return 0;
}
