// SPDX-License-Identifier: Apache-2.0
// Host stand-in for liblog's __android_log_print: one logcat-like line per
// call on stderr, "I/tovra: text", written with a single write so that lines
// from several threads never interleave.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_platform.h"

namespace {

char priorityLetter(int priority) {
  static const char kLetters[] = "??VDIWEFS";  // by Android priority value
  if (priority < 0 || priority >= static_cast<int>(sizeof(kLetters) - 1))
    return '?';
  return kLetters[priority];
}

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, data, size);
    if (written <= 0) return;  // logging never fails the caller
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

extern "C" TOVRA_HOST_EXPORT int __android_log_print(int priority,
                                                     const char* tag,
                                                     const char* format, ...) {
  char prefix[128];
  const int prefixLength =
      snprintf(prefix, sizeof(prefix), "%c/%s: ", priorityLetter(priority),
               tag != nullptr ? tag : "");
  if (prefixLength < 0) return -1;
  const size_t prefixSize =
      static_cast<size_t>(prefixLength) < sizeof(prefix) - 1
          ? static_cast<size_t>(prefixLength)
          : sizeof(prefix) - 1;

  va_list args;
  va_start(args, format);
  va_list argsCopy;
  va_copy(argsCopy, args);
  const int textLength = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (textLength < 0) {
    va_end(argsCopy);
    return -1;
  }

  // prefix + text + '\n' + NUL
  const size_t lineCapacity = prefixSize + static_cast<size_t>(textLength) + 2;
  char stackLine[1024];
  char* line = lineCapacity <= sizeof(stackLine)
                   ? stackLine
                   : static_cast<char*>(std::malloc(lineCapacity));
  if (line == nullptr) {
    va_end(argsCopy);
    return -1;
  }
  std::memcpy(line, prefix, prefixSize);
  (void)vsnprintf(line + prefixSize, lineCapacity - prefixSize, format,
                  argsCopy);
  va_end(argsCopy);

  size_t length = prefixSize + static_cast<size_t>(textLength);
  // A text that ends in its own newline is not given a second one.
  if (textLength == 0 || line[length - 1] != '\n') line[length++] = '\n';
  writeAll(line, length);
  if (line != stackLine) std::free(line);
  return static_cast<int>(length);
}
