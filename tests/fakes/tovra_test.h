// SPDX-License-Identifier: Apache-2.0
// The fixture every unit test starts from: a fresh fake driver, an empty log,
// the property unset and gLogLevel at 0.
#ifndef TOVRA_TESTS_FAKES_TOVRA_TEST_H_
#define TOVRA_TESTS_FAKES_TOVRA_TEST_H_

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "log_recorder.h"
#include "property_script.h"
#include "record_printer.h"
#include "tovra/tovra_qos.h"
#include "trace_recorder.h"

namespace tovra::testing {

inline void setLogLevel(int level) {
  __atomic_store_n(&gLogLevel, level, __ATOMIC_RELAXED);
}
inline int logLevel() { return __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED); }

class TovraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver().reset();
    LogRecorder::instance().reset();
    PropertyScript::instance().reset();
    TraceRecorder::instance().reset();
    setLogLevel(0);
  }

  static FakeDriver& driver() { return FakeDriver::instance(); }
  static std::vector<LogLine> logged() {
    return LogRecorder::instance().lines();
  }
  static void clearLog() { LogRecorder::instance().reset(); }
  static void setProperty(std::optional<std::string> value) {
    PropertyScript::instance().set(std::move(value));
  }
};

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_TOVRA_TEST_H_
