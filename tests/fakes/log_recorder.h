// SPDX-License-Identifier: Apache-2.0
// Records every __android_log_print call of the process: the executable's
// definition takes precedence over the platform library's.
#ifndef TOVRA_TESTS_FAKES_LOG_RECORDER_H_
#define TOVRA_TESTS_FAKES_LOG_RECORDER_H_

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace tovra::testing {

inline constexpr int kInfo = 4;
inline constexpr int kError = 6;

struct LogLine {
  int priority;
  std::string tag;
  std::string format;
  std::string text;  // formatted
  long thread = 0;   // the kernel thread that logged it; not compared

  bool operator==(const LogLine& other) const {
    return priority == other.priority && tag == other.tag &&
           format == other.format && text == other.text;
  }
};

class LogRecorder {
 public:
  static LogRecorder& instance();
  void reset();
  std::vector<LogLine> lines() const;
  std::vector<std::string> formats() const;
  void record(LogLine line);
  // Runs on the logging thread for every line, outside the recorder's lock.
  void setHook(std::function<void(const LogLine&)> hook);

 private:
  mutable std::mutex mMutex;
  std::function<void(const LogLine&)> mHook;
  std::vector<LogLine> mLines;
};

// Readable failures: "E/tovra \"fmt\" -> \"text\"".
void PrintTo(const LogLine& line, std::ostream* out);

// Shorthands for expected lines.
LogLine errorLine(const std::string& format, const std::string& text);
LogLine infoLine(const std::string& format, const std::string& text);

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_LOG_RECORDER_H_
