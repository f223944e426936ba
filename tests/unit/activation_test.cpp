// SPDX-License-Identifier: Apache-2.0
// Activation: the record built from the values and the thread set, the
// scenario defaults, the informational line and the failure order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a session against a fake driver: a test stores a hint, boosts and thread IDs, activates,
// then compares the request record the driver kept, the return value and the log lines. The
// fixture hands over a created session with ID 42 and an empty log, so what a test finds there
// comes from its own calls. Stored values and sent values are checked apart, because defaults are
// filled in on the way to the driver. Failures found before sending come back as negative errno
// values, and those from the driver's answer to a request as positive ones.
const char kActivateFormat[] =
    "%s(id:%lx) called with hint: %d, cpu boost: %d, ddr_boost: %d, "
    "threads(%zu): %s\n";

class ActivationTest : public TovraTest {
 protected:
  void SetUp() override {
    TovraTest::SetUp();
    // Must come before createQoS, which takes the ID from the driver. 42 appears as 2a in the log,
    // where the ID is printed in hex.
    driver().setNextQosId(42);
    mFd = openFakeDevice();
    mQos = std::make_unique<tovraQos>(mFd);
    ASSERT_EQ(mQos->createQoS(), 0);
    // Drops whatever setup logged, so tests can compare the whole log and not just its tail.
    clearLog();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the session may not exist
    // yet.
    if (mQos) {
      EXPECT_EQ(mQos->deleteQoS(), 0);
    }
  }

  // Returns a copy of the newest request. With none recorded it adds a non-fatal failure and
  // returns a zeroed record instead of calling back() on an empty list; a fatal ASSERT cannot be
  // used in a function that returns a value.
  device::QosRequest lastRequest() const {
    const auto requests = driver().commands(device::QOS_IOC_REQUEST);
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? device::QosRequest{} : requests.back().request;
  }
  // Counts refused requests too, since the fake records a command whether or not it fails it.
  size_t requestCount() const {
    return driver().commands(device::QOS_IOC_REQUEST).size();
  }

  int mFd = -1;
  std::unique_ptr<tovraQos> mQos;
};

TEST_F(ActivationTest, UntouchedSessionSendsAClearedRecord) {
  EXPECT_EQ(mQos->activateQoS(), 0);
  device::QosRequest expected;
  // Clears padding as well as fields, so the expected record is zero everywhere except for the ID
  // set next.
  std::memset(&expected, 0, sizeof(expected));
  expected.qos_id = 42;
  const device::QosRequest sent = lastRequest();
  EXPECT_EQ(sent, expected);
  EXPECT_THAT(logged(), IsEmpty());
}

// One row: what is stored in the session, then what the driver should receive for it.
struct DefaultsCase {
  uint16_t hint;
  uint16_t storedCpu;
  uint16_t storedDdr;
  uint16_t sentCpu;
  uint16_t sentDdr;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const DefaultsCase& c, std::ostream* os) {
  *os << "hint " << c.hint << ", stored cpu/ddr " << c.storedCpu << "/"
      << c.storedDdr;
}

class ScenarioDefaultsTest
    : public ActivationTest,
      public ::testing::WithParamInterface<DefaultsCase> {};

// CPU and DDR fall back separately. With hint 2, CPU 0 and DDR 70 stored, the driver gets 30 from
// the hint and 70 as stored.
TEST_P(ScenarioDefaultsTest, ZeroBoostTakesTheHintsDefault) {
  const DefaultsCase& c = GetParam();
  ASSERT_EQ(mQos->setScenarioHint(c.hint), 0);
  ASSERT_EQ(mQos->setCPUBoostValue(c.storedCpu), 0);
  ASSERT_EQ(mQos->setDDRBoostValue(c.storedDdr), 0);
  // Rows with a stored CPU boost, such as 20 or 40, would be refused with an empty thread set.
  ASSERT_EQ(mQos->setThread(11), 0);
  ASSERT_EQ(mQos->activateQoS(), 0);
  const device::QosRequest sent = lastRequest();
  EXPECT_EQ(sent.cpu_boost, c.sentCpu);
  EXPECT_EQ(sent.ddr_boost, c.sentDdr);
  EXPECT_EQ(mQos->getCPUBoostValue(), c.storedCpu) << "getters show storage";
  EXPECT_EQ(mQos->getDDRBoostValue(), c.storedDdr);
}

// The first rows give the defaults: 90/100 for hint 1, 30/50 for hint 2, 5/0 for hint 3 and none
// for hint 0. The mixed rows show that a nonzero stored value wins.
INSTANTIATE_TEST_SUITE_P(
    Hints, ScenarioDefaultsTest,
    ::testing::Values(
        DefaultsCase{0, 0, 0, 0, 0}, DefaultsCase{1, 0, 0, 90, 100},
        DefaultsCase{2, 0, 0, 30, 50}, DefaultsCase{3, 0, 0, 5, 0},
        DefaultsCase{2, 0, 70, 30, 70}, DefaultsCase{1, 20, 10, 20, 10},
        DefaultsCase{1, 20, 0, 20, 100}, DefaultsCase{0, 40, 0, 40, 0},
        // Hints set through the method beyond the table.
        DefaultsCase{4, 0, 0, 0, 0}, DefaultsCase{65535, 0, 0, 0, 0},
        DefaultsCase{65535, 7, 8, 7, 8}));

// The thread requirement looks at the stored CPU boost, not the one sent: 0 is stored here, so the
// default of 90 goes out with no threads.
TEST_F(ActivationTest, HintOneWithEmptySetSendsDefaultsWithoutThreads) {
  ASSERT_EQ(mQos->setScenarioHint(1), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  const device::QosRequest sent = lastRequest();
  EXPECT_EQ(sent.cpu_boost, 90);
  EXPECT_EQ(sent.ddr_boost, 100);
  EXPECT_EQ(sent.thread_count, 0);
}

TEST_F(ActivationTest, CpuBoostWithoutThreadsIsRefusedBeforeSending) {
  setLogLevel(1);
  ASSERT_EQ(mQos->setCPUBoostValue(40), 0);
  EXPECT_EQ(mQos->activateQoS(), -EINVAL);
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_THAT(logged(),
              ElementsAre(errorLine(
                  "Set CPU Boost without given threads is not allowed\n",
                  "Set CPU Boost without given threads is not allowed\n")));
  // One ID is enough to lift the refusal, and the boost of 40 survived the failed attempt.
  ASSERT_EQ(mQos->setThread(5), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  EXPECT_EQ(lastRequest().cpu_boost, 40);
  // Removing the last ID brings the refusal back.
  ASSERT_EQ(mQos->unsetThread(5), 0);
  EXPECT_EQ(mQos->activateQoS(), -EINVAL);
}

// The stored boost without threads would give -EINVAL by itself, so -EBADF proves that the
// descriptor is checked first, by the method and the C function alike.
TEST_F(ActivationTest, NegativeDescriptorWinsOverEveryOtherCheck) {
  tovraQos noDevice(-1);
  ASSERT_EQ(noDevice.setCPUBoostValue(50), 0);
  EXPECT_EQ(noDevice.activateQoS(), -EBADF);
  EXPECT_EQ(TovraQoS_activateQoS(&noDevice), -EBADF);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(ActivationTest, DriverRefusalIsPositiveErrnoAfterTheInfoLine) {
  setLogLevel(1);
  // EINTR is included because it is the error callers often retry on; here it must be reported
  // like the others.
  for (const int error : {EINVAL, EPERM, EINTR}) {
    clearLog();
    driver().failCommand(device::QOS_IOC_REQUEST, error);
    // Records pile up across the loop, so the count is compared with its value before this call.
    const size_t before = requestCount();
    EXPECT_EQ(TovraQoS_activateQoS(mQos.get()), error);
    EXPECT_EQ(requestCount(), before + 1) << "sent once, never retried";
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].format, kActivateFormat);
    EXPECT_EQ(lines[1], errorLine("request qos fail(%s)\n",
                                  std::string("request qos fail(") +
                                      strerror(error) + ")\n"));
  }
}

// A driver that answers with a positive value and no errno has not
// accepted the request; the library must not report success.
TEST_F(ActivationTest, NonZeroResultWithoutErrnoIsAFailure) {
  driver().failCommand(device::QOS_IOC_REQUEST,
                       FakeDriver::kPositiveWithoutErrno);
  EXPECT_EQ(mQos->activateQoS(), EIO);
  EXPECT_THAT(logged(), ElementsAre(errorLine("request qos fail(%s)\n",
                                              std::string("request qos fail(") +
                                                  strerror(EIO) + ")\n")));
  // The same silent refusal on create gives a negative value, unlike the positive EIO from
  // activation.
  driver().failCommand(device::QOS_IOC_CREATE,
                       FakeDriver::kPositiveWithoutErrno);
  EXPECT_EQ(mQos->createQoS(), -EIO);
}

// Every hint past the table, through the method that stores any hint,
// selects no row: boosts of 0 go out as 0.
TEST_F(ActivationTest, EveryHintBeyondTheTableSelectsNoRow) {
  // The counter is wider than the hint: a uint16_t would wrap from 65535 to 0 and the loop would
  // never end.
  for (uint32_t hint = 4; hint <= 65535; ++hint) {
    ASSERT_EQ(mQos->setScenarioHint(static_cast<uint16_t>(hint)), 0);
    ASSERT_EQ(mQos->activateQoS(), 0);
    const auto requests = driver().commands(device::QOS_IOC_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].request.cpu_boost, 0) << "hint " << hint;
    ASSERT_EQ(requests[0].request.ddr_boost, 0) << "hint " << hint;
    driver().reset();  // keeps the descriptor known, drops the records
  }
}

TEST_F(ActivationTest, InfoLineShowsWhatIsSent) {
  setLogLevel(1);
  ASSERT_EQ(mQos->setScenarioHint(1), 0);
  // Out of order on purpose; the log line below must list them as 7,42,300.
  const int32_t tids[] = {300, 7, 42};
  ASSERT_EQ(mQos->setThreads(tids, 3), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  EXPECT_THAT(
      logged(),
      ElementsAre(infoLine(kActivateFormat,
                           "activateQoS(id:2a) called with hint: 1, cpu boost: "
                           "90, ddr_boost: 100, threads(3): 7,42,300\n"),
                  infoLine("request qos success, qos_id=%lx\n",
                           "request qos success, qos_id=2a\n")));
}

TEST_F(ActivationTest, InfoLineWithEmptySetAndUnknownHint) {
  // A negative level switches the informational line on as well, not just a positive one.
  setLogLevel(-3);
  ASSERT_EQ(mQos->setScenarioHint(65535), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged()[0].text,
            "activateQoS(id:2a) called with hint: 65535, cpu boost: 0, "
            "ddr_boost: 0, threads(0): \n");
}

TEST_F(ActivationTest, FullSetIsSentInAscendingOrderAndLoggedWhole) {
  setLogLevel(1);
  std::string expectedText;
  for (int i = QOS_MAX_THREADS - 1; i >= 0; --i) {
    // Adds the largest IDs allowed by the type, 1000 apart and ending at INT_MAX. Ten digits each
    // make the longest list text, which shows any truncation in the log.
    ASSERT_EQ(mQos->setThread(INT_MAX - i * 1000), 0);
  }
  for (int i = QOS_MAX_THREADS - 1; i >= 0; --i) {
    if (!expectedText.empty()) expectedText += ",";
    expectedText += std::to_string(INT_MAX - i * 1000);
  }
  EXPECT_EQ(mQos->activateQoS(), 0);
  const device::QosRequest sent = lastRequest();
  EXPECT_EQ(sent.thread_count, QOS_MAX_THREADS);
  for (int i = 1; i < QOS_MAX_THREADS; ++i) {
    // Strictly less, so a duplicate would fail as well as a wrong order.
    EXPECT_LT(sent.threads[i - 1], sent.threads[i]);
  }
  EXPECT_EQ(mQos->getThreadsStr(), expectedText);
  const std::string line = logged().at(0).text;
  EXPECT_NE(line.find("threads(32): " + expectedText + "\n"), std::string::npos)
      << line;
}

TEST_F(ActivationTest, OneIdLeavesTheOtherEntriesZero) {
  ASSERT_EQ(mQos->setThread(9), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  const device::QosRequest sent = lastRequest();
  EXPECT_EQ(sent.thread_count, 1);
  EXPECT_EQ(sent.threads[0], 9);
  for (int i = 1; i < QOS_MAX_THREADS; ++i) EXPECT_EQ(sent.threads[i], 0);
  EXPECT_EQ(sent.reserved[0], 0);
  EXPECT_EQ(sent.reserved[1], 0);
}

TEST_F(ActivationTest, WhatTheDriverWritesBackChangesNothing) {
  driver().scribbleOnRequests(true);
  ASSERT_EQ(mQos->setScenarioHint(2), 0);
  ASSERT_EQ(mQos->setThread(3), 0);
  ASSERT_EQ(mQos->setDDRBoostValue(60), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  const auto requests = driver().commands(device::QOS_IOC_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  // Equal records show that the second one was built from the session's own values, not from a
  // buffer the driver had altered.
  EXPECT_EQ(requests[0].request, requests[1].request);
  EXPECT_EQ(mQos->getThreadCount(), 1);
  EXPECT_EQ(mQos->getDDRBoostValue(), 60);
}

TEST_F(ActivationTest, LevelZeroWritesNoLineOnSuccess) {
  ASSERT_EQ(mQos->setThread(1), 0);
  EXPECT_EQ(mQos->activateQoS(), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(ActivationTest, ThreadsStrForms) {
  EXPECT_EQ(mQos->getThreadsStr(), "");
  ASSERT_EQ(mQos->setThread(INT_MAX), 0);
  // 0 is accepted as an ID, and it is listed first although it was added last.
  ASSERT_EQ(mQos->setThread(0), 0);
  EXPECT_EQ(mQos->getThreadsStr(), "0,2147483647");
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(requestCount(), 0u);
}

}  // namespace
}  // namespace tovra::testing
