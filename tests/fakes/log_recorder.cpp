// SPDX-License-Identifier: Apache-2.0
#include "log_recorder.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "fake_scope.h"
#include "sentinel_errno.h"

namespace tovra::testing {

// Keeps an ordered copy of everything logged through __android_log_print, so that tests can
// compare it with expected lines. The C function formats the message, hands it to record() on the
// logging thread and leaves a sentinel errno behind. One mutex guards the lines and the hook, and
// lines() and formats() return copies, so later logging does not change what a caller holds.
LogRecorder& LogRecorder::instance() {
  static LogRecorder* recorder = new LogRecorder();
  return *recorder;
}

void LogRecorder::reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
  mHook = nullptr;
}

void LogRecorder::setHook(std::function<void(const LogLine&)> hook) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHook = std::move(hook);
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}

std::vector<std::string> LogRecorder::formats() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::string> formats;
  for (const LogLine& line : mLines) formats.push_back(line.format);
  return formats;
}

void LogRecorder::record(LogLine line) {
  std::function<void(const LogLine&)> hook;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Copied under the lock and called after it, so a hook may itself log, read lines() or call
    // setHook() without deadlock.
    hook = mHook;
    mLines.push_back(line);
  }
  if (hook) hook(line);
}

void PrintTo(const LogLine& line, std::ostream* out) {
  const char letter = line.priority == kError  ? 'E'
                      : line.priority == kInfo ? 'I'
                                               : '?';
  *out << letter << "(" << line.priority << ")/" << line.tag << " "
       << ::testing::PrintToString(line.format) << " -> "
       << ::testing::PrintToString(line.text);
}

LogLine errorLine(const std::string& format, const std::string& text) {
  return {kError, "tovra", format, text};
}

LogLine infoLine(const std::string& format, const std::string& text) {
  return {kInfo, "tovra", format, text};
}

}  // namespace tovra::testing

extern "C" int __android_log_print(int priority, const char* tag,
                                   const char* format, ...) {
  tovra::testing::FakeScope scope;
  va_list args;
  va_start(args, format);
  char buffer[2048];
  // vsnprintf returns the uncut length: a 3000-character message is recorded as its first 2047
  // characters, yet 3000 is returned.
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  tovra::testing::LogRecorder::instance().record(
      {priority, tag, format, length < 0 ? std::string() : std::string(buffer),
       syscall(SYS_gettid)});
  // Set last, since formatting, recording and the hook can each change errno.
  errno = tovra::testing::kLogSentinelErrno;
  return length;
}
