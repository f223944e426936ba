// SPDX-License-Identifier: Apache-2.0
// The trace points: which slices and counters each command leaves on the
// timeline, that tracing off costs one enabled check per command, and that
// tracing changes no result and no log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs sessions against a fake driver and compares what a trace recorder collects: "B|" and "E"
// around a command's slice, and "C|" for a counter named after the session's ID in hex. The
// recorder sees the library's events only while this tag bit is enabled. A successful create
// writes the refused counter and a delete writes all four, whereas a request writes just what
// differs from the previous traced request. Tests of later requests therefore note the number of
// events first and compare only the tail that follows.
constexpr uint64_t kPowerTag = uint64_t{1} << 17;

class TraceTest : public TovraTest {
 protected:
  static TraceRecorder& trace() { return TraceRecorder::instance(); }
};

TEST_F(TraceTest, OffCostsOneCheckPerCommandAndWritesNothing) {
  trace().setEnabledTags(~kPowerTag);  // other categories on, ours off
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  ASSERT_EQ(TovraQoS_setThread(qos, 5), 0);
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  EXPECT_EQ(TovraQoS_setCPUBoostValue(qos, 40), 0);
  EXPECT_EQ(TovraQoS_getThreadCount(qos), 1);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  // Adding the thread, setting the boost and reading the count make no check of their own; only
  // the calls that send a command do.
  EXPECT_EQ(trace().enabledChecks(), 3) << "create, request, delete";
  EXPECT_THAT(trace().events(), IsEmpty());
}

// The first accepted request writes all four counters, so refused|0 appears again although create
// has just written it. The boosts of 90 and 100 are the defaults of hint 1, since no value is set
// explicitly. Delete brings every counter back to 0.
TEST_F(TraceTest, CommandsShowAsSlicesAndBoostsAsCounters) {
  trace().setEnabledTags(kPowerTag);
  // The ID must be set before create, which is when the driver hands it out; 0x2a then appears as
  // "2a" in the counter names.
  driver().setNextQosId(0x2a);
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  const int32_t tids[] = {300, 7, 42};
  ASSERT_EQ(TovraQoS_setThreads(qos, tids, 3), 0);
  ASSERT_EQ(TovraQoS_setScenarioHint(qos, 1), 0);
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  EXPECT_THAT(trace().events(),
              ElementsAre("B|tovra create", "E", "C|tovra 2a refused|0",
                          "B|tovra request", "E", "C|tovra 2a refused|0",
                          "C|tovra 2a cpu_boost|90", "C|tovra 2a ddr_boost|100",
                          "C|tovra 2a threads|3", "B|tovra delete", "E",
                          "C|tovra 2a refused|0", "C|tovra 2a cpu_boost|0",
                          "C|tovra 2a ddr_boost|0", "C|tovra 2a threads|0"));
}

// One row: the driver command to refuse, and every event expected from that point up to and
// including the delete.
struct RefusalCase {
  const char* name;
  unsigned int command;
  std::vector<std::string> events;
};

// The case's name, not its bytes, in test names and failures.
void PrintTo(const RefusalCase& value, std::ostream* out) {
  *out << value.name;
}

class TraceRefusalTest : public TraceTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

// A refusal shows on its own counter; the boosts are not claimed applied.
TEST_P(TraceRefusalTest, ShowsTheErrno) {
  // The largest 64-bit ID, so that the counter names must carry all sixteen hex digits.
  driver().setNextQosId(0xffffffffffffffffull);
  tovraQos qos(openFakeDevice());
  // For the create case the session is left without an ID, because the create under test is the
  // one further down.
  if (GetParam().command != device::QOS_IOC_CREATE) {
    ASSERT_EQ(qos.createQoS(), 0);
  }
  ASSERT_EQ(qos.setThread(9), 0);
  // Enabled only after the setup, so that the setup's own create leaves no events in the expected
  // list.
  trace().setEnabledTags(kPowerTag);
  driver().failCommand(GetParam().command, EPERM);
  // The sign differs by call: a refused create comes back as -EPERM, while activateQoS and
  // deleteQoS return the driver's errno as a positive number.
  if (GetParam().command == device::QOS_IOC_CREATE) {
    EXPECT_EQ(qos.createQoS(), -EPERM);
  } else if (GetParam().command == device::QOS_IOC_REQUEST) {
    EXPECT_EQ(qos.activateQoS(), EPERM);
  }
  // Delete runs in every case, also after a refused create, where it succeeds and names its
  // counters with ID 0.
  EXPECT_EQ(qos.deleteQoS(),
            GetParam().command == device::QOS_IOC_DELETE ? EPERM : 0);
  EXPECT_EQ(trace().events(), GetParam().events);
}

const std::string kId = "tovra ffffffffffffffff ";

// The refused counter carries the errno itself, and EPERM is 1. A refused create writes no
// counter, as there is no ID yet to name it. After a refused request the boosts and thread count
// are not written until delete sets them to 0. A refused delete shows refused|1 but still puts the
// other three back to 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, TraceRefusalTest,
    ::testing::Values(
        RefusalCase{"Create",
                    device::QOS_IOC_CREATE,
                    {"B|tovra create", "E", "B|tovra delete", "E",
                     "C|tovra 0 refused|0", "C|tovra 0 cpu_boost|0",
                     "C|tovra 0 ddr_boost|0", "C|tovra 0 threads|0"}},
        RefusalCase{
            "Request",
            device::QOS_IOC_REQUEST,
            {"B|tovra request", "E", "C|" + kId + "refused|1", "B|tovra delete",
             "E", "C|" + kId + "refused|0", "C|" + kId + "cpu_boost|0",
             "C|" + kId + "ddr_boost|0", "C|" + kId + "threads|0"}},
        RefusalCase{"Delete",
                    device::QOS_IOC_DELETE,
                    {"B|tovra delete", "E", "C|" + kId + "refused|1",
                     "C|" + kId + "cpu_boost|0", "C|" + kId + "ddr_boost|0",
                     "C|" + kId + "threads|0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A steady run writes only the request's slice: a counter is written when
// its value changes, so the trace barely perturbs what it measures.
TEST_F(TraceTest, SteadyRequestsWriteOnlyTheirSlice) {
  trace().setEnabledTags(kPowerTag);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(4), 0);
  ASSERT_EQ(qos.activateQoS(), 0);
  // The first request writes every counter, so the comparison starts after it.
  const size_t afterFirst = trace().events().size();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qos.activateQoS(), 0);
  // Both ends of the tail are taken from this one copy.
  const std::vector<std::string> events = trace().events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + afterFirst, events.end()),
            std::vector<std::string>({"B|tovra request", "E", "B|tovra request",
                                      "E", "B|tovra request", "E"}));
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// One row: the change to make between the two requests, and the counters it should cause, without
// the "C|tovra 1 " prefix that the test adds.
struct ChangeCase {
  const char* name;
  // Returns void because the ASSERT_ macros used in these functions need it; a failure there
  // leaves only the function, and the test goes on.
  void (*change)(tovraQos& qos);
  std::vector<std::string> counters;  // after the slice of the next request
};

// The case's name, not its bytes, in test names and failures.
void PrintTo(const ChangeCase& value, std::ostream* out) { *out << value.name; }

class TraceChangeTest : public TraceTest,
                        public ::testing::WithParamInterface<ChangeCase> {};

// Between two requests one thing changes; the second request writes its
// slice and a counter for each value that changed, no other.
TEST_P(TraceChangeTest, OnlyChangedCounters) {
  trace().setEnabledTags(kPowerTag);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setScenarioHint(1), 0);
  ASSERT_EQ(qos.setThread(4), 0);
  // An explicit DDR boost, so that a later change of hint can move only the CPU boost.
  ASSERT_EQ(qos.setDDRBoostValue(20), 0);
  ASSERT_EQ(qos.activateQoS(), 0);  // cpu 90, ddr 20, 1 thread
  GetParam().change(qos);
  // Counted after the change, because two of the cases send a request of their own, whose events
  // must stay out of the comparison.
  const size_t before = trace().events().size();
  EXPECT_EQ(qos.activateQoS(), 0);
  const std::vector<std::string> events = trace().events();
  std::vector<std::string> want = {"B|tovra request", "E"};
  for (const std::string& counter : GetParam().counters) {
    want.push_back("C|tovra 1 " + counter);
  }
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()),
            want);
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// Values are compared, not the calls that set them: an explicit 90 equals the default of hint 1,
// so nothing is written. Hint 2 lowers the default CPU boost to 30, while the explicit DDR boost
// of 20 stays.
INSTANTIATE_TEST_SUITE_P(
    Changes, TraceChangeTest,
    ::testing::Values(
        ChangeCase{"Nothing", [](tovraQos&) {}, {}},
        ChangeCase{"CpuBoost",
                   [](tovraQos& q) { ASSERT_EQ(q.setCPUBoostValue(60), 0); },
                   {"cpu_boost|60"}},
        ChangeCase{"DdrBoost",
                   [](tovraQos& q) { ASSERT_EQ(q.setDDRBoostValue(21), 0); },
                   {"ddr_boost|21"}},
        ChangeCase{"SameCpuBoostSetExplicitly",
                   [](tovraQos& q) { ASSERT_EQ(q.setCPUBoostValue(90), 0); },
                   {}},
        ChangeCase{"ThreadAdded",
                   [](tovraQos& q) { ASSERT_EQ(q.setThread(9), 0); },
                   {"threads|2"}},
        ChangeCase{"ThreadSwapped",
                   [](tovraQos& q) {
                     // The set goes from {4} to {4, 9} to {9}. The count is 1 at both requests, so
                     // the threads counter stays silent although the IDs differ.
                     ASSERT_EQ(q.setThread(9), 0);
                     ASSERT_EQ(q.unsetThread(4), 0);
                   },
                   {}},
        ChangeCase{"HintChangesTheDefault",
                   [](tovraQos& q) { ASSERT_EQ(q.setScenarioHint(2), 0); },
                   {"cpu_boost|30"}},
        ChangeCase{"HintAndBoosts",
                   [](tovraQos& q) {
                     ASSERT_EQ(q.setScenarioHint(0), 0);
                     ASSERT_EQ(q.setDDRBoostValue(100), 0);
                   },
                   {"cpu_boost|0", "ddr_boost|100"}},
        ChangeCase{
            "RefusedInBetween",
            [](tovraQos& q) {
              // The refusal writes its own counter before the test starts counting, so only the
              // return to 0 is expected. The boosts keep the values of the last accepted request
              // and are not repeated.
              FakeDriver::instance().failCommand(device::QOS_IOC_REQUEST, EIO);
              ASSERT_EQ(q.activateQoS(), EIO);
              FakeDriver::instance().failCommand(device::QOS_IOC_REQUEST, 0);
            },
            {"refused|0"}},
        ChangeCase{"TracingOffInBetween",
                   [](tovraQos& q) {
                     // An accepted request that goes untraced leaves the timeline behind, so the
                     // next traced one writes all four counters again even though no value has
                     // changed.
                     TraceRecorder::instance().setEnabledTags(0);
                     ASSERT_EQ(q.activateQoS(), 0);
                     TraceRecorder::instance().setEnabledTags(kPowerTag);
                   },
                   {"refused|0", "cpu_boost|90", "ddr_boost|20", "threads|1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "refused" is written on each refusal and set back to 0 once, by the next
// accepted request; the boosts are written again only when they change.
TEST_F(TraceTest, RefusedGoesBackToZeroOnce) {
  trace().setEnabledTags(kPowerTag);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(4), 0);
  ASSERT_EQ(qos.activateQoS(), 0);
  const size_t before = trace().events().size();
  // Two different errnos in a row: EPERM shows as 1 and EIO as 5, each written by its own request.
  driver().failCommand(device::QOS_IOC_REQUEST, EPERM);
  EXPECT_EQ(qos.activateQoS(), EPERM);
  driver().failCommand(device::QOS_IOC_REQUEST, EIO);
  EXPECT_EQ(qos.activateQoS(), EIO);
  driver().failCommand(device::QOS_IOC_REQUEST, 0);
  // Changed after the refusals, so the next accepted request writes both refused|0 and the new
  // boost, in that order. The request after it finds nothing new and leaves only its slice.
  ASSERT_EQ(qos.setCPUBoostValue(7), 0);
  EXPECT_EQ(qos.activateQoS(), 0);
  EXPECT_EQ(qos.activateQoS(), 0);
  const std::vector<std::string> events = trace().events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()),
            std::vector<std::string>(
                {"B|tovra request", "E", "C|tovra 1 refused|1",
                 "B|tovra request", "E", "C|tovra 1 refused|5",
                 "B|tovra request", "E", "C|tovra 1 refused|0",
                 "C|tovra 1 cpu_boost|7", "B|tovra request", "E"}));
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// Delete still puts the boosts back to 0 after a steady run.
TEST_F(TraceTest, DeleteAfterASteadyRunZeroesTheBoosts) {
  trace().setEnabledTags(kPowerTag);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(4), 0);
  ASSERT_EQ(qos.activateQoS(), 0);
  ASSERT_EQ(qos.activateQoS(), 0);
  // Counted after two requests, so the tail holds nothing but the delete. Its zeros must appear
  // even though the last request wrote no counter.
  const size_t before = trace().events().size();
  EXPECT_EQ(qos.deleteQoS(), 0);
  const std::vector<std::string> events = trace().events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()),
            std::vector<std::string>(
                {"B|tovra delete", "E", "C|tovra 1 refused|0",
                 "C|tovra 1 cpu_boost|0", "C|tovra 1 ddr_boost|0",
                 "C|tovra 1 threads|0"}));
}

// Counter names carry the id in hex without leading zeros: 0x10 is "10",
// not "0" or "1", and 0x1000000000000000 keeps all its digits.
TEST_F(TraceTest, CounterNamesCarryTheWholeId) {
  for (const auto& [id, name] :
       {std::pair<uint64_t, std::string>{0x10, "tovra 10 "},
        {0x1000000000000000ull, "tovra 1000000000000000 "},
        {0x1f, "tovra 1f "},
        {0, "tovra 0 "}}) {
    // Each ID starts with an empty recorder, and the tag is enabled after the reset.
    TraceRecorder::instance().reset();
    trace().setEnabledTags(kPowerTag);
    driver().setNextQosId(id);
    tovraQos qos(openFakeDevice());
    ASSERT_EQ(qos.createQoS(), 0);
    // The refused counter is the last event of a successful create, so its name can be read
    // without sending a request. ID 0 must still print one digit.
    EXPECT_EQ(trace().events().back(), "C|" + name + "refused|0");
    EXPECT_EQ(qos.deleteQoS(), 0);
  }
}

// What a driver writes over the record does not reach the counters.
TEST_F(TraceTest, CountersShowTheValuesSent) {
  // The fake driver overwrites the request record it is given. The counters must still show 12, 34
  // and one thread, so they cannot be read back from that record after the call.
  driver().scribbleOnRequests(true);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(3), 0);
  ASSERT_EQ(qos.setCPUBoostValue(12), 0);
  ASSERT_EQ(qos.setDDRBoostValue(34), 0);
  // Create went untraced, so this is the first traced command and the request writes all four
  // counters.
  trace().setEnabledTags(kPowerTag);
  EXPECT_EQ(qos.activateQoS(), 0);
  EXPECT_THAT(trace().events(),
              ElementsAre("B|tovra request", "E", "C|tovra 1 refused|0",
                          "C|tovra 1 cpu_boost|12", "C|tovra 1 ddr_boost|34",
                          "C|tovra 1 threads|1"));
  trace().setEnabledTags(0);
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// The library's own refusals send nothing, so nothing shows.
TEST_F(TraceTest, LibraryRefusalsLeaveNoTrace) {
  trace().setEnabledTags(kPowerTag);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  const size_t afterCreate = trace().events().size();
  // An explicit CPU boost with no threads is refused by the library with -EINVAL before anything
  // is sent. A session without a device fails with -EBADF in the same way, and neither leaves even
  // an empty slice.
  ASSERT_EQ(qos.setCPUBoostValue(30), 0);
  EXPECT_EQ(qos.activateQoS(), -EINVAL);
  tovraQos noDevice(-1);
  EXPECT_EQ(noDevice.activateQoS(), -EBADF);
  EXPECT_EQ(noDevice.deleteQoS(), -EBADF);
  EXPECT_EQ(trace().events().size(), afterCreate);
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// The same calls give the same results and lines with tracing on and off.
TEST_F(TraceTest, ChangesNoResultAndNoLine) {
  std::vector<std::vector<int>> results;
  std::vector<std::vector<LogLine>> lines;
  // Index 0 holds the run with tracing off and index 1 the run with it on; they are compared with
  // each other, not with fixed values.
  for (const uint64_t tags : {uint64_t{0}, kPowerTag}) {
    // Both passes must start alike, so the driver and the log are cleared of what the first pass
    // left, including the refusal it set up.
    driver().reset();
    clearLog();
    trace().setEnabledTags(tags);
    setLogLevel(1);
    std::vector<int> got;
    tovraQos* const qos = TovraQoS_createQoS();
    ASSERT_NE(qos, nullptr);
    got.push_back(TovraQoS_setThread(qos, 8));
    got.push_back(TovraQoS_activateQoS(qos));
    driver().failCommand(device::QOS_IOC_REQUEST, EINVAL);
    got.push_back(TovraQoS_activateQoS(qos));
    got.push_back(TovraQoS_deleteQoS(qos));
    results.push_back(got);
    lines.push_back(logged());
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(lines[0], lines[1]);
}

}  // namespace
}  // namespace tovra::testing
