// SPDX-License-Identifier: Apache-2.0
#include "output_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tovra::emu {

std::string hex(uint64_t value) {
  // Sixteen digits hold the largest 64-bit value, and the seventeenth byte is for the terminating
  // NUL.
  char text[17];
  snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
  return text;
}

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // The backslash goes in ahead of the character it escapes, so a"b comes out as "a\"b".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string jsonList(const std::vector<std::string>& items, bool quote) {
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) list += ",";
    list += quote ? jsonString(items[i]) : items[i];
  }
  return list + "]";
}

WriteOutcome writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  // Empty text skips the loop and returns {0, 0} without calling write. After a partial write, the
  // next one resumes at offset `done`.
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write took nothing, so `done` stays and the same range is offered again.
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error is a full device.
    if (written <= 0) return {done, written < 0 ? errno : ENOSPC};
    done += static_cast<size_t>(written);
  }
  return {done, 0};
}

}  // namespace tovra::emu
