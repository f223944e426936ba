// SPDX-License-Identifier: Apache-2.0
// The emulator's view as a Chrome JSON trace (the array form: one JSON
// array of events, which a cut-short file still loads as), which Perfetto's UI
// and chrome://tracing open: one track per open file and QoS id, counters for
// the boosts and thread count of each accepted request, instants for everything
// else.
#ifndef TOVRA_EMU_CHROME_TRACE_H_
#define TOVRA_EMU_CHROME_TRACE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovra::emu {

class ChromeTrace {
 public:
  // Writes to `fd`, which the trace owns from here on.
  ChromeTrace(int fd, std::chrono::steady_clock::time_point start);
  ~ChromeTrace();
  ChromeTrace(const ChromeTrace&) = delete;
  ChromeTrace& operator=(const ChromeTrace&) = delete;

  // The session's counter track: the values in force after a request.
  void counters(uint64_t file, uint64_t qosId, int cpuBoost, int ddrBoost,
                int threadCount);
  // An instant on the track of (file, qosId), or of the file alone. `args`
  // is the inside of a JSON object ("\"result\":0"), or empty.
  void instant(const std::string& name, uint64_t file,
               std::optional<uint64_t> qosId, const std::string& args);
  // Closes the array. Lines are written as they come, so a trace cut short
  // by a crash still opens (the array format allows a missing end).
  void finish();
  bool failed() const;
  // The moment its timestamps count from.
  std::chrono::steady_clock::time_point start() const { return mStart; }

 private:
  int trackOf(uint64_t file, std::optional<uint64_t> qosId);
  void write(const std::string& event);
  double micros() const;

  mutable std::mutex mMutex;
  const int mFd;
  const std::chrono::steady_clock::time_point mStart;
  // By file and id; a file's own track has no id, so no id can take it.
  std::map<std::pair<uint64_t, std::optional<uint64_t>>, int> mTracks;
  bool mFirst = true;
  bool mFinished = false;
  bool mFailed = false;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_CHROME_TRACE_H_
