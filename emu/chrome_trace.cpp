// SPDX-License-Identifier: Apache-2.0
#include "chrome_trace.h"

#include <unistd.h>

#include <cstdio>

#include "output_text.h"

namespace tovra::emu {
namespace {

// Streams trace events as JSON text to a descriptor. The constructor opens the array and names the
// process, counters() and instant() append events, and finish(), which the destructor also runs,
// closes the array, after which events are dropped. These take mMutex themselves, while the
// private helpers rely on it being held, as it is not recursive. The metadata events spell out pid
// 1 as text, so kPid must change together with them.
constexpr int kPid = 1;

std::string trackName(uint64_t file, std::optional<uint64_t> qosId) {
  return "file " + std::to_string(file) +
         (qosId ? " qos " + hex(*qosId) : std::string());
}

}  // namespace

ChromeTrace::ChromeTrace(int fd, std::chrono::steady_clock::time_point start)
    : mFd(fd), mStart(start) {
  // The Trace Event Format's JSON Array Format: its closing ']' is
  // optional, so a trace cut short (the emulator killed) still loads.
  std::lock_guard<std::mutex> lock(mMutex);
  write("[\n");
  // The bracket's own write() cleared the flag; without this reset a comma would follow '['.
  mFirst = true;
  write(R"({"name":"process_name","cat":"tovra","ph":"M","pid":1,)"
        R"("args":{"name":"tovra-emu"}})");
}

ChromeTrace::~ChromeTrace() {
  finish();
  close(mFd);
}

double ChromeTrace::micros() const {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - mStart)
      .count();
}

// Puts the separator before an event, not after it, so the text never ends in a dangling comma.
// One failed write sets mFailed for good, but later events are still tried.
void ChromeTrace::write(const std::string& event) {
  // The caller holds mMutex.
  const std::string text = (mFirst ? "" : ",\n") + event;
  mFirst = false;
  if (writeWhole(mFd, text).error != 0) mFailed = true;
}

int ChromeTrace::trackOf(uint64_t file, std::optional<uint64_t> qosId) {
  // The caller holds mMutex. Tracks are numbered as they appear and named
  // once, so the viewer lists them as "file 1 qos 2a".
  const auto key = std::make_pair(file, qosId);
  const auto found = mTracks.find(key);
  if (found != mTracks.end()) return found->second;
  // Nothing is erased from the map, so this number is free: after tracks 1 and 2 comes 3.
  const int track = static_cast<int>(mTracks.size()) + 1;
  mTracks.emplace(key, track);
  write(R"({"name":"thread_name","cat":"tovra","ph":"M","pid":1,"tid":)" +
        std::to_string(track) + R"(,"args":{"name":")" +
        trackName(file, qosId) + "\"}}");
  write(R"({"name":"thread_sort_index","cat":"tovra","ph":"M","pid":1,"tid":)" +
        std::to_string(track) + R"(,"args":{"sort_index":)" +
        std::to_string(track) + "}}");
  return track;
}

// Needs no trackOf(): the format tells counters apart by pid and name, so the name carries file
// and id.
void ChromeTrace::counters(uint64_t file, uint64_t qosId, int cpuBoost,
                           int ddrBoost, int threadCount) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFinished) return;
  char ts[32];
  // Read under the lock, so counter and instant timestamps never run backwards in the output.
  snprintf(ts, sizeof(ts), "%.3f", micros());
  write("{\"name\":\"" + trackName(file, qosId) +
        "\",\"cat\":\"tovra\",\"ph\":\"C\",\"ts\":" + ts +
        ",\"pid\":" + std::to_string(kPid) +
        ",\"args\":{\"cpu_boost\":" + std::to_string(cpuBoost) +
        ",\"ddr_boost\":" + std::to_string(ddrBoost) +
        ",\"thread_count\":" + std::to_string(threadCount) + "}}");
}

// Both name and args are inserted unescaped, so they must already be valid JSON text.
void ChromeTrace::instant(const std::string& name, uint64_t file,
                          std::optional<uint64_t> qosId,
                          const std::string& args) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFinished) return;
  const int track = trackOf(file, qosId);
  char ts[32];
  snprintf(ts, sizeof(ts), "%.3f", micros());
  write("{\"name\":\"" + name +
        "\",\"cat\":\"tovra\",\"ph\":\"i\",\"s\":\"t\",\"ts\":" + ts +
        ",\"pid\":" + std::to_string(kPid) +
        ",\"tid\":" + std::to_string(track) + ",\"args\":{" + args + "}}");
}

void ChromeTrace::finish() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFinished) return;
  mFinished = true;
  mFirst = true;  // no separator before the end
  write("\n]\n");
}

bool ChromeTrace::failed() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFailed;
}

}  // namespace tovra::emu
