// SPDX-License-Identifier: Apache-2.0
// Records the library's trace calls: the executable's definitions of
// libcutils' atrace symbols take precedence over the platform library's.
#ifndef TOVRA_TESTS_FAKES_TRACE_RECORDER_H_
#define TOVRA_TESTS_FAKES_TRACE_RECORDER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::testing {

class TraceRecorder {
 public:
  static TraceRecorder& instance();
  // Off, and nothing recorded.
  void reset();
  void setEnabledTags(uint64_t tags);
  // How often the library asked whether tracing is on.
  int enabledChecks() const;
  // "B|tovra request", "E", "C|tovra 2a cpu_boost|90", in order.
  std::vector<std::string> events() const;

  uint64_t onEnabledCheck();
  void record(std::string event);

 private:
  mutable std::mutex mMutex;
  uint64_t mTags = 0;
  int mChecks = 0;
  std::vector<std::string> mEvents;
};

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_TRACE_RECORDER_H_
