// SPDX-License-Identifier: Apache-2.0
// The host stand-ins as a host user meets them: no fakes in this executable,
// so libtovra.so binds the platform calls to libtovra-host-platform.so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "tovra/tovra_qos.h"

extern "C" {
int __android_log_print(int priority, const char* tag, const char* format, ...);
int property_get(const char* key, char* value, const char* default_value);
}

namespace {

constexpr char kVariable[] = "ANDROID_PROP_debug_tovra_loglevel";

int logLevel() { return __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED); }

TEST(HostPlatformTest, EnvironmentVariableIsThePropertySource) {
  ASSERT_EQ(setenv(kVariable, "1", 1), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 1);
  ASSERT_EQ(setenv(kVariable, "", 1), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 0) << "empty means the default";
  ASSERT_EQ(unsetenv(kVariable), 0);
  { tovraQos qos(-1); }
  EXPECT_EQ(logLevel(), 0);
}

TEST(HostPlatformTest, LogcatLikeLinesOnStderrWithOneNewline) {
  const int fd = open("/dev/null", O_RDWR);  // no ioctl is reached below
  ASSERT_GE(fd, 0);
  tovraQos qos(fd);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qos.setThread(-7), -22);  // a line without its own newline
  EXPECT_EQ(qos.setCPUBoostValue(5), 0);
  EXPECT_EQ(qos.activateQoS(), -22);  // a line that ends in one
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "E/tovra: Invalid thread ID: -7\n"
            "E/tovra: Set CPU Boost without given threads is not allowed\n");
  close(fd);
}

// Sends what is written to stderr during the object's life into a pipe or
// socket that a reader thread drains in small pieces, slowly, so that writes
// are cut short; gives stderr back afterwards.
class SlowStderr {
 public:
  explicit SlowStderr(bool socket) {
    int ends[2];
    if (socket) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
      const int small = 4096;
      setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    } else {
      EXPECT_EQ(pipe(ends), 0);
    }
    mSaved = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    mReader = std::thread([this, in = ends[0]] {
      // The test's interrupts are for the writing thread, not for this one.
      sigset_t alarm;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
      char piece[1500];
      for (;;) {
        const ssize_t got = read(in, piece, sizeof(piece));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        mReceived.append(piece, static_cast<size_t>(got));
        usleep(20);
      }
      close(in);
    });
  }
  // Restores stderr, waits for the reader and returns all it got.
  std::string finish() {
    dup2(mSaved, STDERR_FILENO);
    close(mSaved);
    mReader.join();
    return mReceived;
  }

 private:
  int mSaved = -1;
  std::thread mReader;
  std::string mReceived;
};

void onAlarm(int) {}

struct LetterCase {
  int priority;
  char letter;
};

// A short description, not the case's bytes, in test names and failures.
void PrintTo(const LetterCase& value, std::ostream* out) {
  *out << "priority " << value.priority;
}

class PriorityLetterTest : public ::testing::TestWithParam<LetterCase> {};

TEST_P(PriorityLetterTest, IsAndroidsLetterOrAQuestionMark) {
  ::testing::internal::CaptureStderr();
  __android_log_print(GetParam().priority, "t", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(1, GetParam().letter) + "/t: x\n");
}

INSTANTIATE_TEST_SUITE_P(
    All, PriorityLetterTest,
    ::testing::Values(LetterCase{INT_MIN, '?'}, LetterCase{-1, '?'},
                      LetterCase{0, '?'}, LetterCase{1, '?'},
                      LetterCase{2, 'V'}, LetterCase{3, 'D'},
                      LetterCase{4, 'I'}, LetterCase{5, 'W'},
                      LetterCase{6, 'E'}, LetterCase{7, 'F'},
                      LetterCase{8, 'S'}, LetterCase{9, '?'},
                      LetterCase{INT_MAX, '?'}),
    [](const auto& info) { return "Priority" + std::to_string(info.index); });

struct LineCase {
  const char* name;
  std::string tag;
  std::string text;
  std::string line;
};

// The case's name, not its bytes, in test names and failures.
void PrintTo(const LineCase& value, std::ostream* out) { *out << value.name; }

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

// Whole lines, whatever the sizes: the tag past the prefix buffer, texts
// across the stack line's size and far past it (the heap path).
TEST_P(LogLineTest, IsWrittenWholeWithItsLength) {
  const LineCase& line = GetParam();
  ::testing::internal::CaptureStderr();
  const int result =
      __android_log_print(6, line.tag.c_str(), "%s", line.text.c_str());
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, line.line);
  EXPECT_EQ(result, static_cast<int>(line.line.size()));
}

std::string repeat(size_t count, char c) { return std::string(count, c); }

INSTANTIATE_TEST_SUITE_P(
    Sizes, LogLineTest,
    ::testing::Values(
        LineCase{"EmptyText", "tovra", "", "E/tovra: \n"},
        LineCase{"OnlyANewline", "tovra", "\n", "E/tovra: \n"},
        LineCase{"TwoNewlinesKept", "tovra", "a\n\n", "E/tovra: a\n\n"},
        LineCase{"LongTag", repeat(300, 'g'), "x",
                 "E/" + repeat(300, 'g') + ": x\n"},
        // 9 + 1013 + '\n' + NUL = 1024: the last line on the stack.
        LineCase{"FillsTheStackLine", "tovra", repeat(1013, 'a'),
                 "E/tovra: " + repeat(1013, 'a') + "\n"},
        LineCase{"OneByteMore", "tovra", repeat(1014, 'a'),
                 "E/tovra: " + repeat(1014, 'a') + "\n"},
        LineCase{"HeapLine", "tovra", repeat(100000, 'h'),
                 "E/tovra: " + repeat(100000, 'h') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostLogTest, NullTagIsEmptyAndErrnoIsKept) {
  ::testing::internal::CaptureStderr();
  errno = EXDEV;
  EXPECT_EQ(__android_log_print(4, nullptr, "%d", 7), 6);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I/: 7\n");
}

// A pipe or a socket takes a long line in pieces, and a signal interrupts
// the write now and then; the line still arrives whole, once.
TEST(HostLogTest, PartialWritesAndInterruptsLoseNothing) {
  for (const bool socket : {false, true}) {
    struct sigaction alarm = {};
    alarm.sa_handler = onAlarm;  // no SA_RESTART: writes see EINTR
    struct sigaction previous;
    sigaction(SIGALRM, &alarm, &previous);
    itimerval every = {{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);

    SlowStderr stderrCopy(socket);
    const std::string text = repeat(300000, 'p');
    const int result = __android_log_print(6, "tovra", "%s", text.c_str());
    __android_log_print(4, "tovra", "next");

    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    const std::string received = stderrCopy.finish();
    EXPECT_EQ(result, static_cast<int>(text.size() + 10))
        << "socket " << socket;
    EXPECT_EQ(received, "E/tovra: " + text + "\nI/tovra: next\n")
        << "socket " << socket << ": " << received.size() << " bytes";
  }
}

// A write that fails ends the call at once with the errno, and the next line
// goes out once stderr works again.
TEST(HostLogTest, FailingWriteReturnsAndTheNextLineArrives) {
  const int saved = dup(STDERR_FILENO);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  dup2(full, STDERR_FILENO);
  close(full);
  EXPECT_EQ(__android_log_print(6, "tovra", "lost"), -ENOSPC);
  close(STDERR_FILENO);
  EXPECT_EQ(__android_log_print(6, "tovra", "lost too"), -EBADF);
  dup2(saved, STDERR_FILENO);
  close(saved);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(__android_log_print(6, "tovra", "next"), 14);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "E/tovra: next\n");
}

struct PropertyCase {
  const char* name;
  std::string key;
  const char* variable;  // set to `value` for the call, or nullptr
  std::string value;
  const char* defaultValue;
  std::string expected;
};

// The case's name, not its bytes, in test names and failures.
void PrintTo(const PropertyCase& value, std::ostream* out) {
  *out << value.name;
}

class HostPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(HostPropertyTest, ReadsTheVariableOrTheDefault) {
  const PropertyCase& property = GetParam();
  if (property.variable != nullptr) {
    ASSERT_EQ(setenv(property.variable, property.value.c_str(), 1), 0);
  }
  char value[92];
  std::memset(value, 'Z', sizeof(value));
  const int length =
      property_get(property.key.c_str(), value, property.defaultValue);
  if (property.variable != nullptr) unsetenv(property.variable);
  EXPECT_EQ(std::string(value), property.expected);
  EXPECT_EQ(length, static_cast<int>(property.expected.size()));
}

const std::string kLongKey = "vendor." + repeat(300, 'k');
const std::string kLongVariable = "ANDROID_PROP_vendor_" + repeat(300, 'k');

INSTANTIATE_TEST_SUITE_P(
    Table, HostPropertyTest,
    ::testing::Values(
        PropertyCase{"Set", "debug.a.b", "ANDROID_PROP_debug_a_b", "12", "0",
                     "12"},
        PropertyCase{"Unset", "debug.unset.key", nullptr, "", "0", "0"},
        PropertyCase{"Empty", "debug.a.b", "ANDROID_PROP_debug_a_b", "", "7",
                     "7"},
        PropertyCase{"NoDefault", "debug.unset.key", nullptr, "", nullptr, ""},
        // Each byte of a UTF-8 letter is one '_'.
        PropertyCase{"HighBytes", "debug.\xc3\xa9t\xff",
                     "ANDROID_PROP_debug___t_", "1", "0", "1"},
        PropertyCase{"AtTheLimit", "debug.a.b", "ANDROID_PROP_debug_a_b",
                     repeat(91, 'v'), "0", repeat(91, 'v')},
        PropertyCase{"PastTheLimit", "debug.a.b", "ANDROID_PROP_debug_a_b",
                     repeat(90, 'v') + "xy", "0", repeat(90, 'v') + "x"},
        PropertyCase{"LongDefault", "debug.unset.key", nullptr, "",
                     "0123456789012345678901234567890123456789012345678901234"
                     "5678901234567890123456789012345678901234567890",
                     "0123456789012345678901234567890123456789012345678901234"
                     "567890123456789012345678901234567890"},
        // A key longer than any buffer maps as a whole.
        PropertyCase{"LongKey", kLongKey, kLongVariable.c_str(), "5", "0", "5"},
        // Digits, capitals and the last letters of the alphabet are kept.
        PropertyCase{"KeptCharacters", "Az.Zz09.y9", "ANDROID_PROP_Az_Zz09_y9",
                     "k", "0", "k"},
        PropertyCase{"EdgesOfTheRanges", "0/9:A@Z[a`z{",
                     "ANDROID_PROP_0_9_A_Z_a_z_", "e", "0", "e"},
        // A value is its bytes, the first one above 0x7f included.
        PropertyCase{"HighFirstByteOfTheValue", "debug.a.b",
                     "ANDROID_PROP_debug_a_b", "\xc3\xa9t\xff", "0",
                     "\xc3\xa9t\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
