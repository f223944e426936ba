// SPDX-License-Identifier: Apache-2.0
// Where the host stand-ins build their text: the log line on the stack up
// to 1024 bytes, on the heap beyond, freed again, and what it does when the
// heap has nothing; the property's variable name likewise. This executable's
// malloc and free stand in for glibc's while a test counts (not in sanitizer
// builds, whose runtimes own them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

extern "C" {
int __android_log_print(int priority, const char* tag, const char* format, ...);
int property_get(const char* key, char* value, const char* default_value);
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
}

namespace {
bool gCounting = false;
bool gFailing = false;
int gMallocs = 0;
int gFrees = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
  if (gCounting) {
    ++gMallocs;
    if (gFailing) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __libc_malloc(size);
}

extern "C" void free(void* pointer) {
  if (gCounting && pointer != nullptr) ++gFrees;
  __libc_free(pointer);
}

namespace {

// Logs a text of `length` bytes to /dev/null and counts.
int logCounted(size_t length, bool failing = false) {
  const std::string text(length, 'x');
  const int saved = dup(STDERR_FILENO);
  FILE* sink = fopen("/dev/null", "w");
  dup2(fileno(sink), STDERR_FILENO);
  gMallocs = gFrees = 0;
  gFailing = failing;
  gCounting = true;
  const int result = __android_log_print(6, "tovra", "%s", text.c_str());
  gCounting = false;
  gFailing = false;
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(sink);
  return result;
}

// "E/tovra: " is 9 bytes, then the text, the newline and the NUL: a text of
// 1013 bytes fills the 1024-byte stack line exactly.
TEST(HostLogAllocationTest, TheStackLineUpTo1024BytesTheHeapBeyond) {
  EXPECT_EQ(logCounted(0), 10);
  EXPECT_EQ(gMallocs, 0);
  EXPECT_EQ(logCounted(1013), 1023);
  EXPECT_EQ(gMallocs, 0) << "fits the stack line";
  EXPECT_EQ(logCounted(1014), 1024);
  EXPECT_EQ(gMallocs, 1) << "one byte more: the heap";
  EXPECT_EQ(gFrees, 1) << "and freed again";
  EXPECT_EQ(logCounted(100000), 100010);
  EXPECT_EQ(gMallocs, 1);
  EXPECT_EQ(gFrees, 1);
}

TEST(HostLogAllocationTest, NoMemoryForALongLineIsEnomemWithErrnoKept) {
  errno = EDOM;
  EXPECT_EQ(logCounted(5000, /*failing=*/true), -ENOMEM);
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(logCounted(10, /*failing=*/true), 20) << "a short line needs none";
}

// The property stand-in names its variable on the stack, unless the key is
// too long for the 256-byte name.
TEST(HostPropertyAllocationTest, OnlyAKeyTooLongForTheNameAllocates) {
  char value[92];
  const std::string fits(242, 'k'), tooLong(243, 'k');
  gMallocs = 0;
  gCounting = true;
  (void)property_get(fits.c_str(), value, "");
  const int shortKey = gMallocs;
  gMallocs = 0;
  (void)property_get(tooLong.c_str(), value, "");
  const int longKey = gMallocs;
  gCounting = false;
  EXPECT_EQ(shortKey, 0) << "ANDROID_PROP_ + 242 bytes + NUL fills 256";
  EXPECT_EQ(longKey, 1);
}

}  // namespace
