// SPDX-License-Identifier: Apache-2.0
// strerror's text for an errno, without strerror's shared buffer: failures
// are logged from many threads at once.
#ifndef TOVRA_SRC_LOG_ERROR_TEXT_H_
#define TOVRA_SRC_LOG_ERROR_TEXT_H_

#include <cstring>

namespace tovra::log {

class ErrorText {
 public:
  explicit ErrorText(int error) noexcept
      : mText(pick(strerror_r(error, mBuffer, sizeof(mBuffer)))) {}
  // The text may point into the object's own buffer, so a copy would point
  // into the original.
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;
  const char* c_str() const noexcept { return mText; }

 private:
  // strerror_r comes in two flavours: GNU returns the text, POSIX fills the
  // buffer and returns 0.
  const char* pick(const char* text) const noexcept { return text; }
  const char* pick(int result) const noexcept {
    return result == 0 ? mBuffer : "Unknown error";
  }

  char mBuffer[96];
  const char* mText;
};

}  // namespace tovra::log

#endif  // TOVRA_SRC_LOG_ERROR_TEXT_H_
