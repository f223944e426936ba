// SPDX-License-Identifier: Apache-2.0
// Making and releasing sessions: descriptors, ids, and every failure path.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using LifecycleTest = TovraTest;

// Runs sessions from creation to release against a scripted driver and checks what was opened,
// sent, logged and closed. The first tests use the C functions, where a handle owns its descriptor
// and its memory; the later ones give a descriptor to the class, which closes it in deleteQoS and
// not in the destructor. Faults and ids are set before the call they should affect, and the
// recorded calls are read afterwards. Many tests also compare the process's descriptor count
// before and after.
std::string errnoText(int error) { return strerror(error); }

TEST_F(LifecycleTest, RoadOfTypicalUse) {
  driver().setNextQosId(0x2a);
  const int descriptorsBefore = countOpenDescriptors();

  tovraQos* qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  // Out of order on purpose: the record must carry them ascending, as 7, 42, 300.
  const int32_t tids[] = {300, 7, 42};
  EXPECT_EQ(TovraQoS_setScenarioHint(qos, 1), 0);
  EXPECT_EQ(TovraQoS_setThreads(qos, tids, 3), 0);
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);

  const auto opens = driver().opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, "/dev/tovra");
  EXPECT_EQ(opens[0].flags, O_RDWR | O_SYNC);

  const auto commands = driver().commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].command, device::QOS_IOC_CREATE);
  EXPECT_EQ(commands[0].word, 0u) << "the id word is cleared before create";
  EXPECT_EQ(commands[1].command, device::QOS_IOC_REQUEST);
  const device::QosRequest& request = commands[1].request;
  EXPECT_EQ(request.qos_id, 0x2au);
  // Hint 1 alone sets both boosts, to 100 for DDR and 90 for CPU; no boost setter is called here.
  EXPECT_EQ(request.ddr_boost, 100);
  EXPECT_EQ(request.cpu_boost, 90);
  EXPECT_EQ(request.thread_count, 3);
  EXPECT_EQ(request.threads[0], 7);
  EXPECT_EQ(request.threads[1], 42);
  EXPECT_EQ(request.threads[2], 300);
  // Slots past the count must be zero, so that no stale thread ids reach the driver.
  for (int i = 3; i < QOS_MAX_THREADS; ++i) EXPECT_EQ(request.threads[i], 0);
  EXPECT_EQ(commands[2].command, device::QOS_IOC_DELETE);
  EXPECT_EQ(commands[2].word, 0x2au);
  for (const CommandCall& call : commands) EXPECT_EQ(call.fd, opens[0].result);

  EXPECT_THAT(driver().closedDeviceFds(), ElementsAre(opens[0].result));
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
  EXPECT_THAT(logged(), IsEmpty()) << "log level 0 and no failure";
}

TEST_F(LifecycleTest, SuccessLinesWithLogLevelOn) {
  // Must come before the create, because the session's constructor is what reads the property.
  setProperty("1");
  driver().setNextQosId(42);
  tovraQos* qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  // Each expected line holds the format and the finished text. The id prints as bare hex: 42 is 2
  // * 16 + 10, hence 2a.
  EXPECT_THAT(logged(),
              ElementsAre(infoLine("create qos success, qos_id=%lx\n",
                                   "create qos success, qos_id=2a\n"),
                          infoLine("delete qos success, qos_id=%lx\n",
                                   "delete qos success, qos_id=2a\n")));
}

TEST_F(LifecycleTest, OpenFailureLeavesNothing) {
  driver().failOpen(ENOENT);
  const int descriptorsBefore = countOpenDescriptors();
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  EXPECT_THAT(logged(), ElementsAre(errorLine(
                            "open tovra device node fail, errno(%d/%s)\n",
                            "open tovra device node fail, errno(2/" +
                                errnoText(ENOENT) + ")\n")));
  EXPECT_THAT(driver().commands(), IsEmpty());
  // The constructor queries the property, so an empty query list proves that the open failed
  // before any session was built.
  EXPECT_THAT(PropertyScript::instance().queries(), IsEmpty())
      << "no session was constructed";
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

TEST_F(LifecycleTest, CreateRefusedClosesDescriptorAndFreesSession) {
  driver().failCommand(device::QOS_IOC_CREATE, EPERM);
  const int descriptorsBefore = countOpenDescriptors();
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  EXPECT_THAT(logged(), ElementsAre(errorLine(
                            "create qos fail(%s)\n",
                            "create qos fail(" + errnoText(EPERM) + ")\n")));
  EXPECT_EQ(driver().commands().size(), 1u) << "the create is not retried";
  // The failed create has no handle to return, so the library itself must close the descriptor it
  // had opened.
  EXPECT_EQ(driver().closedDeviceFds().size(), 1u);
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

TEST_F(LifecycleTest, DeleteRefusedStillClosesAndReleases) {
  tovraQos* qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  driver().failCommand(device::QOS_IOC_DELETE, EINVAL);
  // A caller sees success even though the driver refused; the error line is the only sign of it.
  // The handle must not be used again.
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  EXPECT_THAT(logged(), ElementsAre(errorLine(
                            "delete qos fail(%s)\n",
                            "delete qos fail(" + errnoText(EINVAL) + ")\n")));
  EXPECT_THAT(driver().openDeviceFds(), IsEmpty());
  EXPECT_EQ(driver().commands(device::QOS_IOC_DELETE).size(), 1u);
}

TEST_F(LifecycleTest, DeleteOfNullHandleTouchesNothing) {
  // A null handle is refused with a code alone, without a log line.
  EXPECT_EQ(TovraQoS_deleteQoS(nullptr), -EINVAL);
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_THAT(driver().commands(), IsEmpty());
}

TEST_F(LifecycleTest, DriverIdZeroIsAValidSession) {
  // Zero is also the id of a session that was never created, so the library must not take it to
  // mean "no session".
  driver().setNextQosId(0);
  tovraQos* qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).at(0).request.qos_id,
            0u);
  EXPECT_EQ(driver().commands(device::QOS_IOC_DELETE).at(0).word, 0u);
}

TEST_F(LifecycleTest, SessionsHaveTheirOwnDescriptors) {
  tovraQos* first = TovraQoS_createQoS();
  tovraQos* second = TovraQoS_createQoS();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto opens = driver().opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_NE(opens[0].result, opens[1].result);
  EXPECT_EQ(TovraQoS_deleteQoS(first), 0);
  // Deleting the first session must leave the second one's descriptor open.
  EXPECT_EQ(driver().openDeviceFds(), std::set<int>{opens[1].result});
  EXPECT_EQ(TovraQoS_deleteQoS(second), 0);
  const auto deletes = driver().commands(device::QOS_IOC_DELETE);
  ASSERT_EQ(deletes.size(), 2u);
  // The driver hands out a new id for each create, so equal words would mean one session was
  // deleted twice.
  EXPECT_NE(deletes[0].word, deletes[1].word);
}

// A process whose stdin is closed gets 0 from open: descriptor 0 is a
// descriptor like any other.
TEST_F(LifecycleTest, SessionOnDescriptorZeroWorks) {
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  // POSIX open returns the lowest free number, so the create below gets descriptor 0.
  ASSERT_EQ(close(STDIN_FILENO), 0);
  tovraQos* const qos = TovraQoS_createQoS();
  // No call here returns -100, so a value left in place shows that its call never ran.
  int results[3] = {-100, -100, -100};
  if (qos != nullptr) {
    results[0] = TovraQoS_setThread(qos, 4);
    results[1] = TovraQoS_activateQoS(qos);
    results[2] = TovraQoS_deleteQoS(qos);
  }
  // stdin back before any assertion can leave the test.
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  ASSERT_NE(qos, nullptr);
  // Confirms that the session really sat on descriptor 0; otherwise the other checks would prove
  // nothing about it.
  EXPECT_EQ(driver().opens().at(0).result, 0);
  EXPECT_THAT(results, ElementsAre(0, 0, 0));
  for (const CommandCall& call : driver().commands()) EXPECT_EQ(call.fd, 0);
  // Create, request and delete; setting a thread changes only the session and sends nothing.
  EXPECT_EQ(driver().commands().size(), 3u);
  EXPECT_THAT(driver().closedDeviceFds(), ElementsAre(0));
}

// ---- the class used directly with a descriptor

TEST_F(LifecycleTest, ConstructorSendsAndLogsNothing) {
  const int fd = openFakeDevice();
  {
    // The inner block ends the object's life before the checks, so they cover the destructor as
    // well as the constructor.
    tovraQos qos(fd);
    EXPECT_EQ(qos.getThreadCount(), 0);
    EXPECT_EQ(qos.getCPUBoostValue(), 0);
    EXPECT_EQ(qos.getDDRBoostValue(), 0);
  }
  EXPECT_THAT(driver().commands(), IsEmpty());
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(driver().openDeviceFds(), std::set<int>{fd})
      << "the destructor closes nothing";
  // The test has to close the descriptor itself, since deleteQoS was never called.
  EXPECT_EQ(close(fd), 0);
}

TEST_F(LifecycleTest, DirectCreateRefusedReturnsNegatedErrno) {
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  driver().failCommand(device::QOS_IOC_CREATE, EPERM);
  EXPECT_EQ(qos.createQoS(), -EPERM);
  driver().failCommand(device::QOS_IOC_CREATE, 0);
  EXPECT_EQ(qos.activateQoS(), 0);
  EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).at(0).request.qos_id, 0u)
      << "the failed create left the id at 0";
  EXPECT_EQ(qos.deleteQoS(), 0);
}

TEST_F(LifecycleTest, LaterCreateReplacesTheId) {
  driver().setNextQosId(5);
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  EXPECT_EQ(qos.createQoS(), 0);
  EXPECT_EQ(qos.createQoS(), 0);
  EXPECT_EQ(qos.deleteQoS(), 0);
  // The ids run 5, then 6, and the delete names only the latest.
  EXPECT_EQ(driver().commands(device::QOS_IOC_DELETE).at(0).word, 6u);
}

TEST_F(LifecycleTest, DeleteRefusedOnClassReturnsPositiveErrnoAndCloses) {
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  ASSERT_EQ(qos.createQoS(), 0);
  driver().failCommand(device::QOS_IOC_DELETE, EIO);
  EXPECT_EQ(qos.deleteQoS(), EIO);
  EXPECT_THAT(driver().closedDeviceFds(), ElementsAre(fd));
  // The set and the values stay usable after the descriptor is gone.
  EXPECT_EQ(qos.setThread(3), 0);
  EXPECT_EQ(qos.setCPUBoostValue(7), 0);
  EXPECT_EQ(qos.getThreadCount(), 1);
  EXPECT_EQ(qos.getCPUBoostValue(), 7);
}

TEST_F(LifecycleTest, NegativeDescriptorMeansNoDevice) {
  const int descriptorsBefore = countOpenDescriptors();
  tovraQos qos(-1);
  // With a negative descriptor, delete and activate return before sending or logging anything. The
  // create below differs: it issues its command, and the failure is logged.
  EXPECT_EQ(qos.deleteQoS(), -EBADF);
  EXPECT_EQ(qos.activateQoS(), -EBADF);
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(qos.createQoS(), -EBADF) << "the command itself fails";
  EXPECT_THAT(logged(), ElementsAre(errorLine(
                            "create qos fail(%s)\n",
                            "create qos fail(" + errnoText(EBADF) + ")\n")));
  // This object is on the stack, so the call is valid only because a session without a device is
  // turned down before its handle is released. The next line uses it again to show that.
  EXPECT_EQ(TovraQoS_deleteQoS(&qos), -EBADF) << "the handle stays valid";
  EXPECT_EQ(qos.setThread(1), 0);
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace tovra::testing
