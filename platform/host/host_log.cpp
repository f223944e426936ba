// SPDX-License-Identifier: Apache-2.0
// Host stand-in for liblog's __android_log_print: one logcat-like line per
// call on stderr, "I/tovra: text", written with a single write so that lines
// from several threads never interleave.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Writes all of it: a pipe or socket may take part of a line, and a signal
// may interrupt the call. Returns 0, or the errno of the write that failed.
int writeAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

// Returns the number of bytes written, or a negated errno; the caller's
// errno is left as it was.
extern "C" TOVRA_HOST_EXPORT int __android_log_print(int priority,
                                                     const char* tag,
                                                     const char* format, ...) {
  const int callerErrno = errno;
  const char* const tagText = tag != nullptr ? tag : "";
  const size_t tagLength = std::strlen(tagText);

  va_list args;
  va_start(args, format);
  va_list argsCopy;
  va_copy(argsCopy, args);
  const int textLength = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (textLength < 0) {
    va_end(argsCopy);
    errno = callerErrno;
    return -EINVAL;
  }

  // "E/" + tag + ": " + text + '\n' + NUL, whatever the tag's length.
  const size_t prefixSize = 2 + tagLength + 2;
  const size_t lineCapacity = prefixSize + static_cast<size_t>(textLength) + 2;
  char stackLine[1024];
  char* line = lineCapacity <= sizeof(stackLine)
                   ? stackLine
                   : static_cast<char*>(std::malloc(lineCapacity));
  if (line == nullptr) {
    va_end(argsCopy);
    errno = callerErrno;
    return -ENOMEM;
  }
  line[0] = priorityLetter(priority);
  line[1] = '/';
  // Pieces of a longer line; the terminator comes with the text below.
  std::copy_n(tagText, tagLength, line + 2);
  std::copy_n(": ", 2, line + 2 + tagLength);
  (void)vsnprintf(line + prefixSize, lineCapacity - prefixSize, format,
                  argsCopy);
  va_end(argsCopy);

  size_t length = prefixSize + static_cast<size_t>(textLength);
  // A text that ends in its own newline is not given a second one.
  if (textLength == 0 || line[length - 1] != '\n') line[length++] = '\n';
  const int error = writeAll(line, length);
  if (line != stackLine) std::free(line);
  errno = callerErrno;
  return error == 0 ? static_cast<int>(length) : -error;
}
