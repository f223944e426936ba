// SPDX-License-Identifier: Apache-2.0
#include "event_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "output_text.h"

namespace tovra::emu {

void EventSink::write(const Event& event, double tMs) {
  // Made outside the lock; only the number is added under it.
  const std::string body =
      mJson ? event.jsonAfterSeq(tMs) : event.textAfterSeq();
  writeLine([&](uint64_t seq) {
    return (mJson ? "{\"seq\":" : "tovra-emu: #") + std::to_string(seq) + body;
  });
}

void EventSink::writeLine(
    const std::function<std::string(uint64_t seq)>& format) {
  std::lock_guard<std::mutex> lock(mMutex);
  const std::string line = format(++mSeq) + "\n";
  // Where a line starts, so that a line written in part can be cut off a
  // regular file again.
  const off_t start = lseek(mFd, 0, SEEK_CUR);
  const WriteOutcome outcome = writeWhole(mFd, line);
  if (outcome.error == 0) return;
  if (mFirstError == 0) mFirstError = outcome.error;
  ++mLost;
  struct stat info;
  if (outcome.written != 0 && start >= 0 && fstat(mFd, &info) == 0 &&
      S_ISREG(info.st_mode)) {
    (void)ftruncate(mFd, start);
    (void)lseek(mFd, start, SEEK_SET);
  }
}

uint64_t EventSink::written() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSeq - mLost;
}

uint64_t EventSink::lost() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLost;
}

int EventSink::firstError() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFirstError;
}

}  // namespace tovra::emu
