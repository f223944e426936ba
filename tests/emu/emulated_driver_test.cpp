// SPDX-License-Identifier: Apache-2.0
// The emulated driver's logic, without FUSE: the protocol checker's
// boundaries, the open access mode, deletes, id and file numbering, the
// events in both formats, and its tables under concurrent use (the tsan
// job runs this too).
#include "emulated_driver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chrome_trace.h"
#include "private_namespace.h"
#include "protocol_cases.h"

namespace tovra::emu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An events sink on a temporary file, read back whole.
class EventFile {
 public:
  explicit EventFile(bool json)
      : mFile(tmpfile()), mSink(fileno(mFile), json) {}
  ~EventFile() { fclose(mFile); }
  EventSink* sink() { return &mSink; }
  std::vector<std::string> lines() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    off_t offset = 0;
    while ((got = pread(fileno(mFile), buffer, sizeof(buffer), offset)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      result.push_back(text.substr(start, end - start));
    }
    return result;
  }

 private:
  FILE* mFile;
  EventSink mSink;
};

using protocol::soundRecord;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mDriver.open(O_RDWR | O_SYNC, &mFile), 0);
    ASSERT_EQ(mDriver.create(mFile, &mId), 0);
  }
  EmulatedDriver mDriver{DriverOptions{}, nullptr};
  uint64_t mFile = 0;
  uint64_t mId = 0;
};

}  // namespace
}  // namespace tovra::emu

namespace tovra::protocol {
// A case's name, not its bytes, in failures.
void PrintTo(const RecordCase& value, std::ostream* out) { *out << value.name; }
}  // namespace tovra::protocol

namespace tovra::emu {
namespace {

// What the emulator says of each case of the protocol table: a sound case
// breaks no rule, each malformed one exactly these.
const std::map<std::string, std::vector<std::string>> kViolations = {
    {"ddr-101", {"ddr_boost 101 is above 100"}},
    {"cpu-101", {"cpu_boost 101 is above 100"}},
    {"cpu-65535", {"cpu_boost 65535 is above 100"}},
    {"count-33", {"thread_count 33 is above 32"}},
    {"count-65535", {"thread_count 65535 is above 32"}},
    {"descending", {"threads[1] is not above the entry before it"}},
    {"duplicate", {"threads[2] is not above the entry before it"}},
    {"negative", {"threads[0] is negative"}},
    {"tail-not-zero", {"threads[5] after the valid entries is not zero"}},
    {"tail-last-entry", {"threads[31] after the valid entries is not zero"}},
    {"reserved-0", {"reserved is not zero"}},
    {"reserved-1", {"reserved is not zero"}},
    {"unknown-id", {"qos_id 3e9 is not alive on this file"}},
    {"high-bit-id", {"qos_id 8000000000000001 is not alive on this file"}},
};

class CheckerTest : public DriverTest,
                    public ::testing::WithParamInterface<protocol::RecordCase> {
};

TEST_P(CheckerTest, ReportsExactlyTheDefects) {
  const protocol::RecordCase& recordCase = GetParam();
  const auto expected = kViolations.find(recordCase.name);
  ASSERT_EQ(expected == kViolations.end(), recordCase.sound)
      << "a malformed case needs its violations here, a sound one none";
  const std::vector<std::string> violations =
      recordCase.sound ? std::vector<std::string>{} : expected->second;
  device::QosRequest record = protocol::caseRecord(recordCase, mId);
  EXPECT_EQ(mDriver.checkRequest(mFile, record), violations);
  EXPECT_EQ(mDriver.request(mFile, record, 0), violations.empty() ? 0 : EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckerTest,
                         ::testing::ValuesIn(protocol::kRecordCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Entries the table leaves out: a negative entry after the valid ones, and
// the order of the first two.
TEST_F(DriverTest, ChecksEveryEntryAfterTheValidOnesAndTheFirstPair) {
  device::QosRequest record = soundRecord(mId);
  record.threads[3] = -9;
  EXPECT_EQ(mDriver.checkRequest(mFile, record),
            std::vector<std::string>{
                "threads[3] after the valid entries is not zero"});
  record = soundRecord(mId);
  record.threads[0] = 25;
  EXPECT_EQ(
      mDriver.checkRequest(mFile, record),
      std::vector<std::string>{"threads[1] is not above the entry before it"});
}

TEST(OpenTest, OnlyReadWriteIsAccepted) {
  EventFile events(true);
  EmulatedDriver driver(DriverOptions{}, events.sink());
  uint64_t file = 0;
  EXPECT_EQ(driver.open(O_RDONLY | O_SYNC, &file), EACCES);
  EXPECT_EQ(driver.open(O_WRONLY | O_SYNC, &file), EACCES);
  EXPECT_EQ(driver.open(O_RDWR | O_SYNC, &file), 0);
  // Access mode 3, neither read nor write: refused too.
  EXPECT_EQ(driver.open(O_ACCMODE, &file), EACCES);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"("result":"EACCES","violations":["access mode is not O_RDWR"])"));
  EXPECT_THAT(lines[1],
              HasSubstr(R"("violations":["access mode is not O_RDWR"])"));
  EXPECT_THAT(lines[2], HasSubstr(R"("result":0,"violations":[])"));
  EXPECT_THAT(lines[3],
              HasSubstr(R"("violations":["access mode is not O_RDWR"])"));
}

// --fail open answers an open without O_RDWR with the injected errno; the
// violation is still listed.
TEST(OpenTest, AnInjectedErrnoWinsOverTheAccessMode) {
  DriverOptions options;
  options.failures = {{Operation::kOpen, ENOSPC, 0}};
  EventFile events(true);
  EmulatedDriver driver(options, events.sink());
  uint64_t file = 0;
  EXPECT_EQ(driver.open(O_RDONLY, &file), ENOSPC);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"("result":"ENOSPC","violations":["access mode is not O_RDWR"])"));
}

// A refused create hands out no id: the next one gets the number.
TEST(CreateTest, ARefusedCreateHandsOutNoId) {
  DriverOptions options;
  options.failures = {{Operation::kCreate, EBUSY, 1}};
  EmulatedDriver driver(options, nullptr);
  uint64_t file = 0, id = 77;
  ASSERT_EQ(driver.open(O_RDWR, &file), 0);
  EXPECT_EQ(driver.create(file, &id), EBUSY);
  EXPECT_EQ(id, 77u) << "nothing written on a refusal";
  ASSERT_EQ(driver.create(file, &id), 0);
  EXPECT_EQ(id, 1u) << "the refused create took no number";
}

// The line for people carries the request's thread list.
TEST(EventFormatLineTest, TheHumanRequestLineListsTheThreads) {
  EventFile events(false);
  EmulatedDriver driver(DriverOptions{}, events.sink());
  uint64_t file = 0, id = 0;
  ASSERT_EQ(driver.open(O_RDWR, &file), 0);
  ASSERT_EQ(driver.create(file, &id), 0);
  device::QosRequest record = soundRecord(id);
  ASSERT_EQ(driver.request(file, record, 0), 0);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr(" thread_count 3 threads [10,20,30] "));
}

TEST_F(DriverTest, DeleteOfAnIdNotAliveIsRefused) {
  EXPECT_EQ(mDriver.remove(mFile, mId + 1), EINVAL) << "never created";
  EXPECT_EQ(mDriver.remove(mFile + 1, mId), EINVAL) << "another file's";
  EXPECT_EQ(mDriver.remove(mFile, mId), 0);
  EXPECT_EQ(mDriver.remove(mFile, mId), EINVAL) << "already deleted";
  EXPECT_THAT(mDriver.checkRequest(mFile, soundRecord(mId)),
              ElementsAre("qos_id 1 is not alive on this file"));
}

// An injected errno is the answer, also for a malformed command; the
// violations are still reported.
TEST(InjectionTest, InjectedErrnoWinsAndViolationsAreStillListed) {
  DriverOptions options;
  options.failures = {{Operation::kDelete, EIO, 0},
                      {Operation::kRequest, EPERM, 0}};
  EventFile events(true);
  EmulatedDriver driver(options, events.sink());
  uint64_t file = 0, id = 0;
  ASSERT_EQ(driver.open(O_RDWR, &file), 0);
  ASSERT_EQ(driver.create(file, &id), 0);
  device::QosRequest record = soundRecord(id);
  record.cpu_boost = 101;
  EXPECT_EQ(driver.request(file, record, 0), EPERM);
  EXPECT_EQ(driver.remove(file, id + 5), EIO) << "dead id, injected errno";
  EXPECT_EQ(driver.remove(file, id), EIO);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(
      lines[2],
      HasSubstr(
          R"("result":"EPERM","violations":["cpu_boost 101 is above 100"])"));
  EXPECT_THAT(
      lines[3],
      HasSubstr(
          R"("result":"EIO","violations":["qos_id 6 is not alive on this file"])"));
  // A delete that failed leaves the id alive.
  EXPECT_THAT(driver.checkRequest(file, soundRecord(id)), IsEmpty());
}

TEST(NumberingTest, IdsCountFromFirstIdAcrossFilesAndFilesFromOne) {
  DriverOptions options;
  options.firstQosId = 0;
  EmulatedDriver driver(options, nullptr);
  uint64_t a = 0, b = 0, id = 0;
  ASSERT_EQ(driver.open(O_RDWR, &a), 0);
  ASSERT_EQ(driver.open(O_RDWR, &b), 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  std::vector<uint64_t> ids;
  for (const uint64_t file : {a, b, a}) {
    ASSERT_EQ(driver.create(file, &id), 0);
    ids.push_back(id);
  }
  EXPECT_THAT(ids, ElementsAre(0u, 1u, 2u));
}

struct FormatCase {
  bool json;
  std::vector<std::string> expected;  // substrings, line by line
};

// A short description, not the case's bytes, in test names and failures.
void PrintTo(const FormatCase& value, std::ostream* out) {
  *out << (value.json ? "json" : "human");
}

class EventFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EventFormatTest, CarriesIdsCommandsAndLeaks) {
  EventFile events(GetParam().json);
  EmulatedDriver driver(DriverOptions{}, events.sink());
  uint64_t file = 0, id = 0;
  ASSERT_EQ(driver.open(O_RDWR | O_SYNC, &file), 0);
  ASSERT_EQ(driver.create(file, &id), 0);
  EXPECT_EQ(driver.unknownCommand(file, 0x40085103u), ENOTTY);
  driver.release(file);
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), GetParam().expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(GetParam().expected[i])) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EventFormatTest,
    ::testing::Values(
        FormatCase{
            true,
            {R"({"seq":1,"t_ms":)", R"("op":"create","file":1,"qos_id":"1")",
             R"("op":"unknown","file":1,"command":"0x40085103","result":"ENOTTY")",
             R"("op":"release","file":1,"leaked":["1"])"}},
        FormatCase{false,
                   {"tovra-emu: #1 open file 1 flags 0x101002 -> 0",
                    "tovra-emu: #2 create file 1 qos_id 1 -> 0",
                    "tovra-emu: #3 unknown file 1 command 0x40085103 -> ENOTTY",
                    "tovra-emu: #4 release file 1 leaked [1] -> 0"}}),
    [](const auto& info) {
      return std::string(info.param.json ? "Json" : "Human");
    });

// Many workers at once, as FUSE runs them: under TSan a missing lock on the
// id table, the counters or the sink shows as a race; in every build the
// numbers stay distinct and the events numbered without a gap.
TEST(ConcurrencyTest, WorkersShareTheTablesSafely) {
  EventFile events(true);
  DriverOptions options;
  options.failures = {{Operation::kRequest, EPERM, 7}};
  EmulatedDriver driver(options, events.sink());
  constexpr int kWorkers = 8, kRounds = 50;
  std::vector<std::vector<uint64_t>> ids(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        uint64_t file = 0, id = 0;
        if (driver.open(O_RDWR, &file) != 0) continue;
        if (driver.create(file, &id) == 0) ids[w].push_back(id);
        (void)driver.request(file, soundRecord(id), 0);
        if (round % 2 == 0) (void)driver.remove(file, id);
        driver.release(file);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::set<uint64_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWorkers * kRounds));
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWorkers * kRounds * 4 +
                                              kWorkers * kRounds / 2));
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("{\"seq\":" + std::to_string(i + 1) + ",", 0), 0u)
        << lines[i];
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("\"result\":\"EPERM\"") !=
                                   std::string::npos;
                          }),
            1)
      << "exactly the 7th request";
  EXPECT_TRUE(driver.waitForReleases(10).empty());
}

}  // namespace
}  // namespace tovra::emu

namespace tovra::emu {
namespace {

int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// Listing a /dev that cannot be listed leaves no descriptor behind and says
// why with the errno of the call that failed.
TEST(CarryOverDevEntriesTest, FailuresLeakNothingAndNameTheirErrno) {
  const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int before = openDescriptors();
  EXPECT_EQ(carryOverDevEntries(file, "tovra"),
            std::string("cannot list /dev: ") + strerror(ENOTDIR));
  EXPECT_EQ(openDescriptors(), before) << "fdopendir failed: dup's copy leaked";

  // dup itself fails: out of descriptors.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free number is the one dup would take: below it, none is.
  const int lowestFree = dup(file);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string outOfDescriptors = carryOverDevEntries(file, "tovra");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(outOfDescriptors,
            std::string("cannot list /dev: ") + strerror(EMFILE));
  close(file);
}

// An entry that cannot be carried over fails the run and is named. The old
// /dev here is a folder with a directory "null", which cannot be made where
// the real /dev/null already is; nothing is written to the real /dev.
TEST(CarryOverDevEntriesTest, AnEntryThatCannotBeCopiedIsAnErrorNamingIt) {
  char folder[] = "/tmp/tovra-dev-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string null = std::string(folder) + "/null";
  ASSERT_EQ(mkdir(null.c_str(), 0755), 0);
  const int oldDev = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(oldDev, 0);
  EXPECT_EQ(carryOverDevEntries(oldDev, "tovra"),
            std::string("cannot carry /dev/null into the namespace: ") +
                strerror(EEXIST));
  close(oldDev);
  rmdir(null.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace tovra::emu

namespace tovra::emu {
namespace {

// The trace file's lines, each an event (the array's brackets left out).
std::vector<std::string> traceLines(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  std::vector<std::string> lines;
  char buffer[4096];
  while (file != nullptr && fgets(buffer, sizeof(buffer), file) != nullptr) {
    std::string line = buffer;
    if (line.rfind("{", 0) == 0) lines.push_back(line);
  }
  if (file != nullptr) fclose(file);
  return lines;
}

// A trace written by `steps`, as one entry per event but the metadata:
// "name" for an instant, "name=cpu/ddr/threads" for a counter.
std::vector<std::string> traceOf(
    const DriverOptions& options,
    const std::function<void(EmulatedDriver&)>& steps) {
  char path[] = "/tmp/tovra-trace-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {"mkstemp failed"};
  {
    ChromeTrace trace(fd, std::chrono::steady_clock::now());
    EmulatedDriver driver(options, nullptr, &trace);
    steps(driver);
    trace.finish();
  }
  std::vector<std::string> sequence;
  for (const std::string& line : traceLines(path)) {
    const auto field = [&line](const std::string& key) {
      const size_t at = line.find("\"" + key + "\":");
      if (at == std::string::npos) return std::string();
      const size_t start = at + key.size() + 3;
      return line.substr(start, line.find_first_of(",}", start) - start);
    };
    const std::string phase = field("ph");
    if (phase == "\"C\"") {
      sequence.push_back("counter=" + field("cpu_boost") + "/" +
                         field("ddr_boost") + "/" + field("thread_count"));
    } else if (phase == "\"i\"") {
      const size_t name = line.find("\"name\":\"") + 8;
      sequence.push_back(line.substr(name, line.find('"', name) - name) + "@" +
                         field("tid"));
    }
  }
  unlink(path);
  return sequence;
}

// The boost counters follow what the driver applies: a refused request
// leaves them, a refused delete too, an accepted delete sets them to 0; a
// refused create's instant is on its file's track (tid 1), with no id.
TEST(ChromeTraceTest, CountersFollowWhatTheDriverApplies) {
  DriverOptions options;
  options.failures = {{Operation::kDelete, EIO, 1},
                      {Operation::kCreate, EBUSY, 2}};
  const auto sequence = traceOf(options, [](EmulatedDriver& driver) {
    uint64_t file = 0, id = 0, unused = 0;
    ASSERT_EQ(driver.open(O_RDWR, &file), 0);
    ASSERT_EQ(driver.create(file, &id), 0);
    device::QosRequest record = soundRecord(id);
    record.cpu_boost = 30;
    record.ddr_boost = 50;
    ASSERT_EQ(driver.request(file, record, 0), 0);
    record.cpu_boost = 101;
    ASSERT_EQ(driver.request(file, record, 0), EINVAL);
    ASSERT_EQ(driver.remove(file, id), EIO);
    ASSERT_EQ(driver.create(file, &unused), EBUSY);
    ASSERT_EQ(driver.remove(file, id), 0);
    driver.release(file);
  });
  EXPECT_THAT(sequence,
              ElementsAre("open@1", "create@2", "request@2", "counter=30/50/3",
                          "request refused@2", "violation@2",
                          "delete refused@2", "create refused@1", "delete@2",
                          "counter=0/0/0", "release@1"));
}

// An id that leaks, at its file's release or when the emulator leaves with
// the file still open, gets a "leaked" instant and its boosts end.
TEST(ChromeTraceTest, ALeakedIdsBoostsEnd) {
  for (const bool atExit : {false, true}) {
    const auto sequence = traceOf({}, [atExit](EmulatedDriver& driver) {
      uint64_t file = 0, id = 0;
      ASSERT_EQ(driver.open(O_RDWR, &file), 0);
      ASSERT_EQ(driver.create(file, &id), 0);
      ASSERT_EQ(driver.request(file, soundRecord(id), 0), 0);
      if (atExit) {
        driver.reportExit(driver.waitForReleases(0), {});
      } else {
        driver.release(file);
      }
    });
    ASSERT_GE(sequence.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(sequence.end() - 3, sequence.end()),
                ElementsAre(atExit ? "unreleased@1" : "release@1", "leaked@2",
                            "counter=0/0/0"))
        << (atExit ? "at exit" : "at release");
  }
}

// No command waits unless --delay asks for it.
TEST(DelayTest, OnlyTheCommandsAskedForWait) {
  EXPECT_EQ(EmulatedDriver({}, nullptr).delayOf(Operation::kCreate).count(), 0);
  DriverOptions options;
  options.delaysMs[Operation::kRequest] = 250;
  EmulatedDriver driver(options, nullptr);
  for (const Operation operation : {Operation::kOpen, Operation::kCreate,
                                    Operation::kRequest, Operation::kDelete}) {
    EXPECT_EQ(driver.delayOf(operation).count(),
              operation == Operation::kRequest ? 250 : 0)
        << operationName(operation);
  }
}

// The exit wait reports a file still open, with or without ids, as
// "unreleased" (result 0, on its file), and one closing "exit" event with the
// count, on no file: exit is the emulator's own.
TEST(ExitWaitTest, FilesStillOpenAreReported) {
  for (const int openFiles : {0, 1, 2}) {
    EventFile json(true), human(false);
    for (EventFile* events : {&json, &human}) {
      EmulatedDriver driver({}, events->sink());
      for (int i = 0; i < openFiles; ++i) {
        uint64_t file = 0;
        ASSERT_EQ(driver.open(O_RDWR, &file), 0);
      }
      const auto unreleased = driver.waitForReleases(0);
      ASSERT_EQ(unreleased.size(), static_cast<size_t>(openFiles));
      driver.reportExit(unreleased, std::chrono::milliseconds(7));
    }
    const auto lines = json.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * openFiles + 1));
    for (int i = 0; i < openFiles; ++i) {
      EXPECT_THAT(
          lines[openFiles + i],
          HasSubstr(R"("op":"unreleased","file":)" + std::to_string(i + 1) +
                    R"(,"leaked":[],"result":0,)"));
    }
    EXPECT_THAT(lines.back(),
                HasSubstr(R"("op":"exit","waited_ms":7,"unreleased":)" +
                          std::to_string(openFiles) + ","));
    EXPECT_THAT(lines.back(), Not(HasSubstr(R"("file")")));
    EXPECT_THAT(human.lines().back(),
                HasSubstr(" exit waited_ms 7 unreleased " +
                          std::to_string(openFiles) + " -> 0"));
  }
}

}  // namespace
}  // namespace tovra::emu
