// SPDX-License-Identifier: Apache-2.0
// Which errno describes a failure: only the one that the failing call set.
// A call that fails without setting one reads as EIO, whatever errno held
// before; a success leaves the caller's errno alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "errno_name.h"
#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plants a known errno, makes the fake driver or another platform call misbehave, and checks both
// the value returned and the errno left behind. The first tests cover create, request, delete and
// open calls that fail without setting errno, then come successes, then a table crossing
// operations with calls that overwrite errno. Order matters throughout: setup runs first, errno is
// planted right before the call under test, and it is read before anything else can change it.
enum class Command { kCreate, kRequest, kDelete };

struct SilentFailure {
  const char* name;
  Command command;
  int mode;  // FakeDriver::kPositiveWithoutErrno or kFailWithoutErrno
  // Value planted before the call. It must differ from EIO, or a stale errno that leaked through
  // would look like the right answer.
  int staleErrno;
};

// The case's name, not its bytes, in test names and failures.
void PrintTo(const SilentFailure& value, std::ostream* out) {
  *out << value.name;
}

class SilentFailureTest : public TovraTest,
                          public ::testing::WithParamInterface<SilentFailure> {
};

// Copied once at start-up, so building the expected lines needs no strerror call between planting
// errno and checking the result.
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
      // Set last, after the fixture calls above, which may change errno themselves.
      errno = failure.staleErrno;
      result = qos.createQoS();
      // Create reports the error as a negative value; the request and delete cases below expect it
      // positive.
      EXPECT_EQ(result, -EIO);
      line = "create qos fail(" + kEioText + ")\n";
      break;
    case Command::kRequest:
      // Needs a working session first, so the failure is armed only after create has succeeded.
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
  // Cleanup with the result ignored, since after a failed create there may be nothing to delete.
  // The delete case has already made its call and must not make it twice.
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

// The parameter is the errno that was in place before the open.
class OpenErrnoTest : public TovraTest,
                      public ::testing::WithParamInterface<int> {};

// An open that fails without an errno must not become descriptor 0: no
// command goes to it, and nothing closes it.
TEST_P(OpenErrnoTest, SilentOpenFailureIsNeverADescriptor) {
  driver().failOpen(FakeDriver::kFailWithoutErrno);
  errno = GetParam();
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  // A null pointer carries no reason, so errno is the caller's way to learn why creation failed.
  EXPECT_EQ(errno, EIO);
  EXPECT_THAT(logged(),
              ElementsAre(errorLine(
                  "open tovra device node fail, errno(%d/%s)\n",
                  "open tovra device node fail, errno(5/" + kEioText + ")\n")));
  EXPECT_THAT(driver().commands(), IsEmpty());
  EXPECT_THAT(driver().closedDeviceFds(), IsEmpty());
}

// With 0, code that trusted errno would see no error at all; with EPERM it would report a stale
// one.
INSTANTIATE_TEST_SUITE_P(StaleErrno, OpenErrnoTest,
                         ::testing::Values(0, EPERM));

using CallerErrnoTest = TovraTest;

// Successes and constructions leave errno as the caller had it, also when
// the property's value is out of range (strtoll's ERANGE).
TEST_F(CallerErrnoTest, SuccessesLeaveErrnoAlone) {
  // Above LLONG_MAX, about 9.2e18, so parsing it overflows.
  setProperty("99999999999999999999999");
  errno = EDOM;
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(errno, EDOM);
  const int fd = openFakeDevice();
  // A different errno is planted for each step, so a value left from an earlier one cannot satisfy
  // a later check.
  errno = EXDEV;
  {
    // Built in its own scope so that the object is gone before its descriptor is closed.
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

// Every platform call the library makes may change errno (the fakes all
// do, each to a sentinel of its own). Each operation, with each of them
// clobbering, leaves the caller's errno on success and the failing
// command's on a driver's refusal.
enum class Operation {
  // The cases ending in C go through the TovraQoS_ functions and those ending in Method call the
  // member directly, since the two paths can touch errno differently.
  kCreateC,
  kCreateMethod,
  kActivate,
  kDeleteC,
  kDeleteMethod
};
enum class Clobber { kLog, kTrace, kClose, kFailingClose, kProperty };

// Supplies the first part of a test name. The switch has no default, so compilers that check enum
// switches can warn when an enumerator is added; the final return is reached just for a value
// outside the enum.
std::string operationName(Operation operation) {
  switch (operation) {
    case Operation::kCreateC:
      return "CCreate";
    case Operation::kCreateMethod:
      return "CreateQoS";
    case Operation::kActivate:
      return "Activate";
    case Operation::kDeleteC:
      return "CDelete";
    case Operation::kDeleteMethod:
      return "DeleteQoS";
  }
  return "?";
}

std::string clobberName(Clobber clobber) {
  switch (clobber) {
    case Clobber::kLog:
      return "Log";
    case Clobber::kTrace:
      return "Trace";
    case Clobber::kClose:
      return "Close";
    case Clobber::kFailingClose:
      return "FailingClose";
    case Clobber::kProperty:
      return "Property";
  }
  return "?";
}

// The default stands for both delete operations, so a new operation needs its own case or it will
// arm the delete command.
unsigned int commandOf(Operation operation) {
  switch (operation) {
    case Operation::kCreateC:
    case Operation::kCreateMethod:
      return device::QOS_IOC_CREATE;
    case Operation::kActivate:
      return device::QOS_IOC_REQUEST;
    default:
      return device::QOS_IOC_DELETE;
  }
}

using ErrnoCase = std::tuple<Operation, Clobber, bool>;  // ..., driver refuses

class ClobberedErrnoTest : public TovraTest,
                           public ::testing::WithParamInterface<ErrnoCase> {};

// Arms the clobbering call, prepares a session, arms the refusal, then runs one operation between
// planting and reading errno. An accepted command must leave EDOM, a refused one EPERM.
TEST_P(ClobberedErrnoTest, Kept) {
  const auto [operation, clobber, refused] = GetParam();
  constexpr int kCallerErrno = EDOM;
  constexpr int kCommandErrno = EPERM;
  setProperty("1");  // the info lines on, so that a success logs as well
  if (clobber == Clobber::kTrace) {
    TraceRecorder::instance().setEnabledTags(uint64_t{1} << 17);
  }
  if (clobber == Clobber::kFailingClose) driver().failClose(EIO);
  // The other cases take the property away again, so informational lines do not add a second
  // source of errno changes.
  if (clobber != Clobber::kLog && clobber != Clobber::kProperty) {
    setProperty(std::nullopt);
  }

  tovraQos* session = nullptr;
  if (operation != Operation::kCreateC &&
      operation != Operation::kCreateMethod) {
    // Prepared before the refusal is armed, so that the refusal hits the operation under test.
    session = TovraQoS_createQoS();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(TovraQoS_setThread(session, 7), 0);
  }
  std::unique_ptr<tovraQos> direct;
  int directFd = -1;
  if (operation == Operation::kCreateMethod) {
    directFd = openFakeDevice();
    direct = std::make_unique<tovraQos>(directFd);
  }
  if (refused) driver().failCommand(commandOf(operation), kCommandErrno);

  errno = kCallerErrno;
  int result = 0;
  switch (operation) {
    case Operation::kCreateC:
      session = TovraQoS_createQoS();
      // Maps the pointer to the zero or nonzero form that the shared check below expects.
      result = session == nullptr ? -1 : 0;
      break;
    case Operation::kCreateMethod:
      result = direct->createQoS();
      break;
    case Operation::kActivate:
      result = TovraQoS_activateQoS(session);
      break;
    case Operation::kDeleteC:
      result = TovraQoS_deleteQoS(session);
      // Keeps the cleanup at the end from deleting the session a second time.
      session = nullptr;
      break;
    case Operation::kDeleteMethod:
      result = session->deleteQoS();
      delete session;  // the descriptor went with the method
      session = nullptr;
      break;
  }
  // Saved at once, because the assertions and their messages may change errno.
  const int left = errno;
  // The C delete returns 0 even when the driver refuses; its caller can see the refusal in errno,
  // which is checked next.
  if (refused && operation != Operation::kDeleteC) {
    EXPECT_NE(result, 0);
  } else {
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(left, refused ? kCommandErrno : kCallerErrno)
      << "errno " << left << " ("
      << (tool_errno_name(left) != nullptr ? tool_errno_name(left) : "?")
      << ")";

  // An error of 0 disarms the failure, so the cleanup below is not refused as well.
  driver().failCommand(commandOf(operation), 0);
  driver().failClose(0);
  // Still null after a refused C create or a finished delete, where nothing is left to release.
  if (session != nullptr) {
    ASSERT_EQ(TovraQoS_deleteQoS(session), 0);
  }
  if (direct != nullptr) {
    // A refused create leaves the descriptor to its owner.
    if (refused) {
      (void)close(directFd);
    } else {
      (void)direct->deleteQoS();
    }
  }
}

// Five operations, five clobbering calls and two outcomes make 50 cases.
INSTANTIATE_TEST_SUITE_P(
    Table, ClobberedErrnoTest,
    ::testing::Combine(
        ::testing::Values(Operation::kCreateC, Operation::kCreateMethod,
                          Operation::kActivate, Operation::kDeleteC,
                          Operation::kDeleteMethod),
        ::testing::Values(Clobber::kLog, Clobber::kTrace, Clobber::kClose,
                          Clobber::kFailingClose, Clobber::kProperty),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<ErrnoCase>& info) {
      // Joins the parts into a name such as ActivateTraceRefused. GoogleTest needs names that are
      // unique and made of letters, digits or underscores.
      return operationName(std::get<0>(info.param)) +
             clobberName(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "Refused" : "Accepted");
    });

}  // namespace
}  // namespace tovra::testing
