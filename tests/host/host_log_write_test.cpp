// SPDX-License-Identifier: Apache-2.0
// The host log stand-in against every outcome a write to stderr can have.
// This executable's write() takes precedence over the C library's for the
// stand-in too; while a script is set it answers the writes to stderr from
// the script and records what they carried.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>

extern "C" int __android_log_print(int priority, const char* tag,
                                   const char* format, ...);

namespace {

// Each entry: how many bytes the write takes (at most what it was given),
// or a negated errno. An exhausted script takes everything.
std::deque<long> gScript;
bool gScripted = false;
std::string gWritten;
int gWrites = 0;

using WriteFunction = ssize_t (*)(int, const void*, size_t);

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto realWrite =
      reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  if (!gScripted || fd != STDERR_FILENO) return realWrite(fd, data, size);
  ++gWrites;
  long take = static_cast<long>(size);
  if (!gScript.empty()) {
    take = gScript.front();
    gScript.pop_front();
  }
  if (take < 0) {
    errno = static_cast<int>(-take);
    return -1;
  }
  if (static_cast<size_t>(take) > size) take = static_cast<long>(size);
  gWritten.append(static_cast<const char*>(data), static_cast<size_t>(take));
  return take;
}

namespace {

struct WriteCase {
  const char* name;
  std::deque<long> script;
  int result;           // of __android_log_print, for "E/tovra: hello\n"
  std::string written;  // what reached stderr
};

void PrintTo(const WriteCase& value, std::ostream* out) { *out << value.name; }

class HostLogWriteTest : public ::testing::TestWithParam<WriteCase> {};

constexpr int kLine = 15;  // "E/tovra: hello\n"

TEST_P(HostLogWriteTest, WholeOrReportedAndErrnoKept) {
  gScript = GetParam().script;
  gWritten.clear();
  gWrites = 0;
  gScripted = true;
  errno = EDOM;
  const int result = __android_log_print(6, "tovra", "hello");
  const int errnoAfter = errno;
  gScripted = false;
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(gWritten, GetParam().written);
  EXPECT_EQ(errnoAfter, EDOM) << "the caller's errno";
  EXPECT_LE(gWrites, 16) << "no endless retries";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HostLogWriteTest,
    ::testing::Values(
        WriteCase{"Whole", {}, kLine, "E/tovra: hello\n"},
        WriteCase{"TakesNothing", {0}, -EIO, ""},
        WriteCase{"OneByteShort", {kLine - 1}, kLine, "E/tovra: hello\n"},
        WriteCase{"OneByteAtATime", std::deque<long>(kLine, 1), kLine,
                  "E/tovra: hello\n"},
        WriteCase{"Interrupted", {-EINTR, -EINTR}, kLine, "E/tovra: hello\n"},
        // errno still says EINTR from the call before: no retry.
        WriteCase{"StaleEintr", {-EINTR, 0}, -EIO, ""},
        WriteCase{"FailsAfterAPart", {4, -EPIPE}, -EPIPE, "E/to"},
        WriteCase{"Refused", {-EPERM}, -EPERM, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// stderr on a write-sealed memfd: the kernel's own EPERM.
TEST(HostLogSealedTest, ASealedStderrGivesEperm) {
  const int sealed = memfd_create("stderr", MFD_ALLOW_SEALING);
  ASSERT_GE(sealed, 0);
  ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(sealed, STDERR_FILENO);
  errno = EXDEV;
  const int result = __android_log_print(6, "tovra", "sealed");
  const int errnoAfter = errno;
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(sealed);
  EXPECT_EQ(result, -EPERM);
  EXPECT_EQ(errnoAfter, EXDEV);
}

// A text that cannot be formatted (a wide character the C locale has no
// byte for) is refused with -EINVAL, and nothing is written.
TEST(HostLogFormatTest, AnUnformattableTextIsEinvalWithErrnoKept) {
  setlocale(LC_ALL, "C");
  gWritten.clear();
  gScripted = true;
  errno = EDOM;
  const int result =
      __android_log_print(6, "tovra", "%lc", static_cast<wint_t>(0xe9));
  const int errnoAfter = errno;
  gScripted = false;
  EXPECT_EQ(result, -EINVAL);
  EXPECT_EQ(errnoAfter, EDOM);
  EXPECT_EQ(gWritten, "");
}

// Every line ends in one newline: a tab or another control character at
// its end is text, and gets one; a newline of its own is not doubled.
TEST(HostLogFormatTest, OneNewlineAfterAnyText) {
  for (const auto& [text, line] :
       {std::pair<std::string, std::string>{"a\t", "I/t: a\t\n"},
        {"a\r", "I/t: a\r\n"},
        {"a\n", "I/t: a\n"},
        {"", "I/t: \n"}}) {
    gWritten.clear();
    gScripted = true;
    __android_log_print(4, "t", "%s", text.c_str());
    gScripted = false;
    EXPECT_EQ(gWritten, line);
  }
}

}  // namespace
