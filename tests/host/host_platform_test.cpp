// SPDX-License-Identifier: Apache-2.0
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
  const int fd = open("/dev/null", O_RDWR);  // no ioctl is reached below
  ASSERT_GE(fd, 0);
  tovraQos qos(fd);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qos.setThread(-7), -22);  // a line without its own newline
  EXPECT_EQ(qos.setCPUBoostValue(5), 0);
  EXPECT_EQ(qos.activateQoS(), -22);  // a line that ends in one
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "E/tovra: Invalid thread ID: -7\n"
            "E/tovra: Set CPU Boost without given threads is not allowed\n");
  close(fd);
}

}  // namespace
