// SPDX-License-Identifier: Apache-2.0
// Which errno describes a failure: only the one that the failing call set.
// A call that fails without setting one reads as EIO, whatever errno held
// before; a success leaves the caller's errno alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Command { kCreate, kRequest, kDelete };

struct SilentFailure {
  const char* name;
  Command command;
  int mode;  // FakeDriver::kPositiveWithoutErrno or kFailWithoutErrno
  int staleErrno;
};

class SilentFailureTest : public TovraTest,
                          public ::testing::WithParamInterface<SilentFailure> {
};

const std::string kEioText = strerror(EIO);

TEST_P(SilentFailureTest, ReadsAsEio) {
  const SilentFailure& failure = GetParam();
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  int result = 0;
  std::string line;
  switch (failure.command) {
    case Command::kCreate:
      driver().failCommand(device::QOS_IOC_CREATE, failure.mode);
      errno = failure.staleErrno;
      result = qos.createQoS();
      EXPECT_EQ(result, -EIO);
      line = "create qos fail(" + kEioText + ")\n";
      break;
    case Command::kRequest:
      ASSERT_EQ(qos.createQoS(), 0);
      driver().failCommand(device::QOS_IOC_REQUEST, failure.mode);
      errno = failure.staleErrno;
      result = qos.activateQoS();
      EXPECT_EQ(result, EIO);
      line = "request qos fail(" + kEioText + ")\n";
      break;
    case Command::kDelete:
      ASSERT_EQ(qos.createQoS(), 0);
      driver().failCommand(device::QOS_IOC_DELETE, failure.mode);
      errno = failure.staleErrno;
      result = qos.deleteQoS();
      EXPECT_EQ(result, EIO);
      line = "delete qos fail(" + kEioText + ")\n";
      break;
  }
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged().back().text, line);
  if (failure.command != Command::kDelete) (void)qos.deleteQoS();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentFailureTest,
    ::testing::Values(
        SilentFailure{"CreatePositiveStaleEperm", Command::kCreate,
                      FakeDriver::kPositiveWithoutErrno, EPERM},
        SilentFailure{"CreatePositiveNoErrno", Command::kCreate,
                      FakeDriver::kPositiveWithoutErrno, 0},
        SilentFailure{"CreateMinusOneStaleEnoent", Command::kCreate,
                      FakeDriver::kFailWithoutErrno, ENOENT},
        SilentFailure{"RequestPositiveStaleEperm", Command::kRequest,
                      FakeDriver::kPositiveWithoutErrno, EPERM},
        SilentFailure{"RequestMinusOneNoErrno", Command::kRequest,
                      FakeDriver::kFailWithoutErrno, 0},
        SilentFailure{"DeletePositiveStaleEinval", Command::kDelete,
                      FakeDriver::kPositiveWithoutErrno, EINVAL},
        SilentFailure{"DeleteMinusOneStaleEperm", Command::kDelete,
                      FakeDriver::kFailWithoutErrno, EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

class OpenErrnoTest : public TovraTest,
                      public ::testing::WithParamInterface<int> {};

// An open that fails without an errno must not become descriptor 0: no
// command goes to it, and nothing closes it.
TEST_P(OpenErrnoTest, SilentOpenFailureIsNeverADescriptor) {
  driver().failOpen(FakeDriver::kFailWithoutErrno);
  errno = GetParam();
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_THAT(logged(),
              ElementsAre(errorLine(
                  "open tovra device node fail, errno(%d/%s)\n",
                  "open tovra device node fail, errno(5/" + kEioText + ")\n")));
  EXPECT_THAT(driver().commands(), IsEmpty());
  EXPECT_THAT(driver().closedDeviceFds(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(StaleErrno, OpenErrnoTest,
                         ::testing::Values(0, EPERM));

using CallerErrnoTest = TovraTest;

// Successes and constructions leave errno as the caller had it, also when
// the property's value is out of range (strtoll's ERANGE).
TEST_F(CallerErrnoTest, SuccessesLeaveErrnoAlone) {
  setProperty("99999999999999999999999");
  errno = EDOM;
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(errno, EDOM);
  const int fd = openFakeDevice();
  errno = EXDEV;
  {
    tovraQos direct(fd);
    EXPECT_EQ(errno, EXDEV) << "construction";
  }
  (void)close(fd);
  ASSERT_EQ(TovraQoS_setThread(qos, 4), 0);
  errno = ESPIPE;
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  EXPECT_EQ(errno, ESPIPE);
  errno = ECHILD;
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tovra::testing
