// The host stand-ins as a host user meets them: no fakes in this executable,
// so libtovra.so binds the platform calls to libtovra-host-platform.so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tovra/tovra_qos.h"

namespace {

constexpr char kVariable[] = "ANDROID_PROP_debug_tovra_loglevel";

int logLevel() { return __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED); }

TEST(HostPlatformTest, EnvironmentVariableIsThePropertySource) {
  ASSERT_EQ(setenv(kVariable, "1", 1), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 1);
  ASSERT_EQ(setenv(kVariable, "", 1), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 0) << "empty means the default";
  ASSERT_EQ(unsetenv(kVariable), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 0);
}

TEST(HostPlatformTest, LogcatLikeLinesOnStderrWithOneNewline) {
  tovraQos qos(-1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qos.setThread(-7), -22);  // a line without its own newline
  EXPECT_EQ(qos.createQoS(), -9);     // a line that ends in one
  __atomic_store_n(&gLogLevel, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(qos.activateQoS(), -9);  // no line at all
  __atomic_store_n(&gLogLevel, 0, __ATOMIC_RELAXED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "E/tovra: Invalid thread ID: -7\n"
            "E/tovra: create qos fail(Bad file descriptor)\n");
}

}  // namespace
