// SPDX-License-Identifier: Apache-2.0
#ifndef TOVRA_EMU_EVENT_SINK_H_
#define TOVRA_EMU_EVENT_SINK_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "event.h"

namespace tovra::emu {

// Where events go: one JSON object per line, or a short line for people.
// Each line is numbered and written under one lock, so lines appear in the
// order of their numbers. A line that cannot be written whole is counted as
// lost (and cut back off a regular file), never left half written.
class EventSink {
 public:
  EventSink(int fd, bool json) : mFd(fd), mJson(json) {}
  bool json() const { return mJson; }
  // `tMs`: the event's time since the emulator started.
  void write(const Event& event, double tMs);
  uint64_t written() const;
  uint64_t lost() const;
  int firstError() const;

 private:
  // `format` makes the line for the given sequence number.
  void writeLine(const std::function<std::string(uint64_t seq)>& format);

  mutable std::mutex mMutex;
  const int mFd;
  const bool mJson;
  uint64_t mSeq = 0;
  uint64_t mLost = 0;
  int mFirstError = 0;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_EVENT_SINK_H_
