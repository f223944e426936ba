// SPDX-License-Identifier: Apache-2.0
#include "trace_recorder.h"

#include <cerrno>

#include "fake_scope.h"
#include "sentinel_errno.h"

namespace tovra::testing {

// Stands in for the atrace functions and keeps their calls as an ordered list of text events. A
// test sets the mask that atrace_get_enabled_tags reports, and each such query is counted. Events
// are recorded whatever the mask is, so calls made while it is 0 show up too. One mutex guards the
// mask, the count and the events.
TraceRecorder& TraceRecorder::instance() {
  static TraceRecorder* recorder = new TraceRecorder();  // never destroyed
  return *recorder;
}

void TraceRecorder::reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mTags = 0;
  mChecks = 0;
  mEvents.clear();
}

void TraceRecorder::setEnabledTags(uint64_t tags) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTags = tags;
}

int TraceRecorder::enabledChecks() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mChecks;
}

std::vector<std::string> TraceRecorder::events() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEvents;
}

uint64_t TraceRecorder::onEnabledCheck() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mChecks;
  return mTags;
}

void TraceRecorder::record(std::string event) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEvents.push_back(std::move(event));
}

}  // namespace tovra::testing

using tovra::testing::FakeScope;
using tovra::testing::TraceRecorder;

extern "C" uint64_t atrace_get_enabled_tags() {
  FakeScope scope;
  const uint64_t tags = TraceRecorder::instance().onEnabledCheck();
  // Set after the recorder has run, because its work may change errno as well.
  errno = tovra::testing::kTraceSentinelErrno;
  return tags;
}

extern "C" void atrace_begin_body(const char* name) {
  FakeScope scope;
  TraceRecorder::instance().record(std::string("B|") + name);
  errno = tovra::testing::kTraceSentinelErrno;
}

extern "C" void atrace_end_body() {
  FakeScope scope;
  TraceRecorder::instance().record("E");
  errno = tovra::testing::kTraceSentinelErrno;
}

extern "C" void atrace_int_body(const char* name, int32_t value) {
  FakeScope scope;
  // A counter "x" with value -5 becomes "C|x|-5"; the scope above also covers the strings built
  // here.
  TraceRecorder::instance().record(std::string("C|") + name + "|" +
                                   std::to_string(value));
  errno = tovra::testing::kTraceSentinelErrno;
}
