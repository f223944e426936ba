// SPDX-License-Identifier: Apache-2.0
// Every driver failure point crossed with the errnos a driver can answer:
// the result, the exact line, no retry, descriptors, and the state left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;

// Crosses four driver operations with nine errnos and runs one parameterised test body for each
// pair. The body arms the fault in the scripted driver, makes the calls that reach it, and
// compares the log and the recorded driver calls with what that operation should leave. The create
// and delete branches then repeat the fault on the class, whose return codes differ from those of
// the C functions. Whichever branch ran, the descriptor checks after the switch close the test, so
// each branch must release what it opened.
enum class FaultPoint { kOpen, kCreate, kRequest, kDelete };

const char* pointName(FaultPoint point) {
  switch (point) {
    case FaultPoint::kOpen:
      return "open";
    case FaultPoint::kCreate:
      return "create";
    case FaultPoint::kRequest:
      return "request";
    case FaultPoint::kDelete:
      return "delete";
  }
  return "?";
}

// The result becomes part of a test name, and GoogleTest requires those to be unique. Two unlisted
// errnos would both give "other" and clash under the same fault point, so an errno added to the
// table needs a case here too.
const char* errnoName(int error) {
  switch (error) {
    case EPERM:
      return "EPERM";
    case EINVAL:
      return "EINVAL";
    case ENOENT:
      return "ENOENT";
    case EACCES:
      return "EACCES";
    case EINTR:
      return "EINTR";
    case ENOMEM:
      return "ENOMEM";
    case EBADF:
      return "EBADF";
    case ENOTTY:
      return "ENOTTY";
    case EIO:
      return "EIO";
  }
  return "other";
}

class FaultInjectionTest
    : public TovraTest,
      public ::testing::WithParamInterface<std::tuple<FaultPoint, int>> {
 protected:
  FaultPoint point() const { return std::get<0>(GetParam()); }
  int error() const { return std::get<1>(GetParam()); }
  // The expected text comes from the C library at run time, so the comparisons don't depend on one
  // library's wording.
  std::string text() const { return strerror(error()); }
};

TEST_P(FaultInjectionTest, ReportedOnceAndCleanedUp) {
  // Taken before the first open, so the count at the end must come back to this number.
  const int descriptorsBefore = countOpenDescriptors();
  switch (point()) {
    case FaultPoint::kOpen: {
      driver().failOpen(error());
      EXPECT_EQ(TovraQoS_createQoS(), nullptr);
      EXPECT_EQ(errno, error()) << "errno tells a C caller why";
      EXPECT_THAT(logged(),
                  ElementsAre(errorLine(
                      "open tovra device node fail, errno(%d/%s)\n",
                      "open tovra device node fail, errno(" +
                          std::to_string(error()) + "/" + text() + ")\n")));
      // EINTR is among the errnos, so this also shows that an interrupted open is not tried again.
      EXPECT_EQ(driver().opens().size(), 1u);
      EXPECT_TRUE(driver().commands().empty());
      break;
    }
    case FaultPoint::kCreate: {
      driver().failCommand(device::QOS_IOC_CREATE, error());
      EXPECT_EQ(TovraQoS_createQoS(), nullptr);
      EXPECT_EQ(errno, error()) << "errno tells a C caller why";
      EXPECT_THAT(logged(),
                  ElementsAre(errorLine("create qos fail(%s)\n",
                                        "create qos fail(" + text() + ")\n")));
      EXPECT_EQ(driver().commands().size(), 1u);
      EXPECT_EQ(driver().closedDeviceFds().size(), 1u);
      // On the class the code is the negated errno, and the id stays 0.
      const int fd = openFakeDevice();
      tovraQos qos(fd);
      // The fault armed at the top of this branch still holds, so this create is refused as well.
      EXPECT_EQ(qos.createQoS(), -error());
      // An error of 0 disarms the fault; without it the later commands would not isolate the
      // create failure.
      driver().failCommand(device::QOS_IOC_CREATE, 0);
      ASSERT_EQ(qos.activateQoS(), 0);
      EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).at(0).request.qos_id,
                0u);
      // The destructor leaves the descriptor open, so this delete is what lets the final checks
      // pass.
      EXPECT_EQ(qos.deleteQoS(), 0);
      break;
    }
    case FaultPoint::kRequest: {
      tovraQos* qos = TovraQoS_createQoS();
      ASSERT_NE(qos, nullptr);
      const int32_t tids[] = {9, 3};
      ASSERT_EQ(TovraQoS_setThreads(qos, tids, 2), 0);
      ASSERT_EQ(TovraQoS_setDDRBoostValue(qos, 55), 0);
      driver().failCommand(device::QOS_IOC_REQUEST, error());
      // The sign tells the two kinds of failure apart: a positive errno is the driver's refusal,
      // while a negative one means the library stopped before sending the request.
      EXPECT_EQ(TovraQoS_activateQoS(qos), error()) << "positive: it was sent";
      EXPECT_THAT(logged(),
                  ElementsAre(errorLine("request qos fail(%s)\n",
                                        "request qos fail(" + text() + ")\n")));
      EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).size(), 1u);
      // The session is unchanged: the next activation sends the same record.
      EXPECT_EQ(TovraQoS_getThreadCount(qos), 2);
      EXPECT_EQ(TovraQoS_getDDRBoostValue(qos), 55);
      driver().failCommand(device::QOS_IOC_REQUEST, 0);
      EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
      const auto requests = driver().commands(device::QOS_IOC_REQUEST);
      ASSERT_EQ(requests.size(), 2u);
      // Compares whole records, so a changed id, boost or thread order would show, not just the
      // values read back above.
      EXPECT_EQ(requests[0].request, requests[1].request);
      EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
      break;
    }
    case FaultPoint::kDelete: {
      tovraQos* qos = TovraQoS_createQoS();
      ASSERT_NE(qos, nullptr);
      // The descriptor is taken from the recorded open, to be matched with the close below.
      const int fd = driver().opens().at(0).result;
      driver().failCommand(device::QOS_IOC_DELETE, error());
      EXPECT_EQ(TovraQoS_deleteQoS(qos), 0) << "the handle is released anyway";
      EXPECT_THAT(logged(),
                  ElementsAre(errorLine("delete qos fail(%s)\n",
                                        "delete qos fail(" + text() + ")\n")));
      EXPECT_EQ(driver().commands(device::QOS_IOC_DELETE).size(), 1u);
      EXPECT_THAT(driver().closedDeviceFds(), ElementsAre(fd))
          << "closed exactly once";
      // On the class the refusal comes back as the positive errno.
      const int classFd = openFakeDevice();
      tovraQos direct(classFd);
      // No create came first, yet the delete is still sent, with the fault still armed. The class
      // passes on the errno that the C function above turned into 0.
      EXPECT_EQ(direct.deleteQoS(), error());
      EXPECT_TRUE(driver().openDeviceFds().empty());
      break;
    }
  }
  EXPECT_TRUE(driver().openDeviceFds().empty());
  // Counts the process's real descriptors, which catches a leak that the driver's own record would
  // miss.
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore)
      << "no descriptor leaked or closed twice";
}

// Four points times nine errnos give 36 tests, with names such as open_EPERM.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultInjectionTest,
    ::testing::Combine(::testing::Values(FaultPoint::kOpen, FaultPoint::kCreate,
                                         FaultPoint::kRequest,
                                         FaultPoint::kDelete),
                       ::testing::Values(EPERM, EINVAL, ENOENT, EACCES, EINTR,
                                         ENOMEM, EBADF, ENOTTY, EIO)),
    [](const auto& info) {
      return std::string(pointName(std::get<0>(info.param))) + "_" +
             errnoName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace tovra::testing
