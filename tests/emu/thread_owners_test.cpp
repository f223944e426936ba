// SPDX-License-Identifier: Apache-2.0
// The emulator's owner rule, from a /proc made for each case, and the
// combination rule in its events, with this process's own threads.
#include "thread_owners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulated_driver.h"

namespace tovra::emu {
namespace {

// A /proc of a caller (tid 100 of process 100, in a PID namespace of its
// own) and of the threads its namespace shows.
class FakeProc {
 public:
  FakeProc() {
    char pattern[] = "/tmp/tovra-proc-XXXXXX";
    mRoot = mkdtemp(pattern);
  }
  ~FakeProc() { std::filesystem::remove_all(mRoot); }
  // The caller's status has NStgid unless `withNstgid` is false, as on
  // kernels before 4.1.
  void caller(const std::string& capEff, const std::string& uidMap,
              int tid = 100, bool withNstgid = true) {
    const std::string dir = std::to_string(tid);
    write(dir + "/status",
          "Tgid:\t900\n" +
              std::string(withNstgid ? "NStgid:\t900\t100\n" : "") +
              "PPid:\t1\nCapEff:\t" + capEff + "\n");
    write(dir + "/uid_map", uidMap);
    write(dir + "/ns/pid", "");
    mCaller = tid;
  }
  // A thread of process `tgid` as the caller's namespace sees it; one that
  // exits between the reads of its status and its stat has no stat.
  void thread(int tid, int tgid, bool kernel = false, bool withStat = true) {
    const std::string dir =
        std::to_string(mCaller) + "/root/proc/" + std::to_string(tid);
    write(dir + "/status", "Tgid:\t" + std::to_string(tgid) + "\n");
    if (!withStat) return;
    // Fields 3 to 9 of stat: state, ppid, pgrp, session, tty, tpgid, flags.
    write(dir + "/stat", std::to_string(tid) + " (a b) S 1 1 1 0 -1 " +
                             (kernel ? "2129984" : "4194560") + " 0 0\n");
  }
  const std::string& root() const { return mRoot; }

 private:
  void write(const std::string& path, const std::string& text) {
    const std::filesystem::path full = mRoot + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  std::string mRoot;
  int mCaller = 100;
};

constexpr char kInitialMap[] = "         0          0 4294967295\n";
constexpr char kAllCaps[] = "000001ffffffffff";
constexpr char kNoCaps[] = "0000000000000000";

struct OwnerCase {
  const char* name;
  const char* capEff;
  const char* uidMap;
  std::vector<int32_t> ids;
  std::vector<int32_t> threads;
  std::vector<int32_t> foreign;
  bool refused;
};

void PrintTo(const OwnerCase& value, std::ostream* out) { *out << value.name; }

class OwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerTest, FollowsTheRule) {
  const OwnerCase& c = GetParam();
  FakeProc proc;
  proc.caller(c.capEff, c.uidMap);
  proc.thread(100, 100);        // the caller itself
  proc.thread(101, 100);        // another thread of its process
  proc.thread(200, 200);        // a thread of another process
  proc.thread(2, 2, true);      // kthreadd, as a host shows it
  proc.thread(300, 300, true);  // a kernel thread
  const ThreadOwners owners = threadOwners(
      100, c.ids.data(), static_cast<unsigned>(c.ids.size()), proc.root());
  EXPECT_TRUE(owners.known);
  EXPECT_EQ(owners.threads, c.threads);
  EXPECT_EQ(owners.foreign, c.foreign);
  EXPECT_EQ(owners.refused(), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerTest,
    ::testing::Values(
        OwnerCase{"OwnThreads",
                  kNoCaps,
                  kInitialMap,
                  {100, 101},
                  {100, 101},
                  {},
                  false},
        OwnerCase{"AnotherProcessWithoutCapSysNice",
                  kNoCaps,
                  kInitialMap,
                  {101, 200},
                  {101, 200},
                  {200},
                  true},
        OwnerCase{"AnotherProcessWithCapSysNice",
                  kAllCaps,
                  kInitialMap,
                  {200},
                  {200},
                  {200},
                  false},
        // Every capability, but of a user namespace: they do not count.
        OwnerCase{"CapSysNiceOnlyInAUserNamespace",
                  kAllCaps,
                  "         0       1000          1\n",
                  {200},
                  {200},
                  {200},
                  true},
        // CAP_SYS_NICE is bit 23 and no other.
        OwnerCase{"OnlyCapSysNice",
                  "0000000000800000",
                  kInitialMap,
                  {200},
                  {200},
                  {200},
                  false},
        OwnerCase{"AllButCapSysNice",
                  "000001ffff7fffff",
                  kInitialMap,
                  {200},
                  {200},
                  {200},
                  true},
        // No such thread, and a kernel thread: left out, no refusal.
        OwnerCase{"NoSuchThread",
                  kNoCaps,
                  kInitialMap,
                  {100, 4000},
                  {100},
                  {},
                  false},
        OwnerCase{
            "KernelThread", kNoCaps, kInitialMap, {2, 300}, {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread whose stat is gone by the time it is read counts as a user
// thread, as the module sees it until it exits; only the first `count` IDs
// are read; the caller's descriptors are as they were after.
TEST(OwnerTest, ReadsOnlyWhatItIsGivenAndClosesWhatItOpens) {
  FakeProc proc;
  proc.caller(kNoCaps, kInitialMap);
  proc.thread(100, 100);
  proc.thread(101, 100, false, false);
  proc.thread(200, 200);
  const auto descriptors = [] {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
  };
  const int before = descriptors();
  // 200, another process's thread, lies past the count.
  const int32_t ids[] = {100, 101, 200};
  const ThreadOwners owners = threadOwners(100, ids, 2, proc.root());
  EXPECT_EQ(descriptors(), before);
  EXPECT_EQ(owners.threads, (std::vector<int32_t>{100, 101}));
  EXPECT_TRUE(owners.foreign.empty());
  EXPECT_FALSE(owners.refused());
}

// Without NStgid the caller's namespace is unknown, and so is the rule's
// answer; a caller that is PID 1 is looked up like any other.
TEST(OwnerTest, TheCallerMustBeKnownWhateverItsNumber) {
  const int32_t ids[] = {101};
  {
    FakeProc proc;
    proc.caller(kNoCaps, kInitialMap, 100, false);
    proc.thread(101, 100);
    EXPECT_FALSE(threadOwners(100, ids, 1, proc.root()).known);
  }
  {
    FakeProc proc;
    proc.caller(kNoCaps, kInitialMap, 1);
    proc.thread(101, 100);
    const ThreadOwners owners = threadOwners(1, ids, 1, proc.root());
    EXPECT_TRUE(owners.known);
    EXPECT_EQ(owners.threads, (std::vector<int32_t>{101}));
  }
}

// An emulator started with descriptor 0 closed reads /proc through it.
TEST(OwnerTest, AProcFileOnDescriptorZeroIsRead) {
  FakeProc proc;
  proc.caller(kNoCaps, kInitialMap);
  proc.thread(100, 100);
  proc.thread(101, 100);
  const int saved = dup(0);
  close(0);
  const int32_t ids[] = {100, 101};
  const ThreadOwners owners = threadOwners(100, ids, 2, proc.root());
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
  EXPECT_TRUE(owners.known);
  EXPECT_EQ(owners.threads, (std::vector<int32_t>{100, 101}));
}

TEST(OwnerTest, UnknownCallerKnowsNothing) {
  const int32_t ids[] = {1};
  EXPECT_FALSE(threadOwners(0, ids, 1).known);
  EXPECT_FALSE(threadOwners(0, ids, 1).refused());
}

// Events of a driver on a temporary file.
std::string eventsOf(const std::function<void(EmulatedDriver&)>& run) {
  FILE* file = tmpfile();
  {
    EventSink sink(fileno(file), true);
    EmulatedDriver driver(DriverOptions{}, &sink);
    run(driver);
  }
  std::string text;
  char buffer[4096];
  rewind(file);
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
    text.append(buffer, got);
  fclose(file);
  return text;
}

device::QosRequest boostOf(uint64_t id, uint16_t cpu, uint16_t ddr,
                           std::vector<int32_t> tids) {
  device::QosRequest record{};
  record.qos_id = id;
  record.cpu_boost = cpu;
  record.ddr_boost = ddr;
  std::sort(tids.begin(), tids.end());
  record.thread_count = static_cast<uint16_t>(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) record.threads[i] = tids[i];
  return record;
}

TEST(CombinationTest, LargestBoostPerThreadAndTheDdrFloor) {
  std::atomic<bool> stop{false};
  std::atomic<int32_t> other{0};
  std::thread helper([&] {
    other = static_cast<int32_t>(gettid());
    while (!stop) usleep(1000);
  });
  while (other == 0) usleep(100);
  const int32_t self = static_cast<int32_t>(gettid());
  const std::string events = eventsOf([&](EmulatedDriver& driver) {
    uint64_t first = 0, second = 0, a = 0, b = 0;
    ASSERT_EQ(driver.open(O_RDWR, &first), 0);
    ASSERT_EQ(driver.open(O_RDWR, &second), 0);
    ASSERT_EQ(driver.create(first, &a), 0);
    ASSERT_EQ(driver.create(second, &b), 0);
    ASSERT_EQ(driver.request(first, boostOf(a, 40, 20, {self, other}), self),
              0);
    ASSERT_EQ(driver.request(second, boostOf(b, 70, 10, {self}), self), 0);
    ASSERT_EQ(driver.remove(second, b), 0);
    ASSERT_EQ(driver.request(first, boostOf(a, 30, 0, {self, 99999999}), self),
              0);
  });
  const auto entry = [](int32_t tid, int cpu) {
    return "{\"thread\":" + std::to_string(tid) +
           ",\"cpu_boost\":" + std::to_string(cpu) + "}";
  };
  const std::string first =
      "\"combined\":[" +
      (self < other ? entry(self, 40) + "," + entry(other, 40)
                    : entry(other, 40) + "," + entry(self, 40)) +
      "],\"ddr_floor\":20";
  EXPECT_NE(events.find(first), std::string::npos) << events;
  EXPECT_NE(
      events.find("\"combined\":[" + entry(self, 70) + "],\"ddr_floor\":20"),
      std::string::npos)
      << events;
  // After the 70's delete, its own 30; an ID that names no thread is left out.
  EXPECT_NE(
      events.find("\"combined\":[" + entry(self, 30) + "],\"ddr_floor\":0"),
      std::string::npos)
      << events;
  stop = true;
  helper.join();
}

// A released file's sessions count no more, for the threads and for the
// floor; a session with no CPU boost gives its threads 0.
TEST(CombinationTest, AReleasedFileAndANoughtBoostCountForNothing) {
  const int32_t self = static_cast<int32_t>(gettid());
  const std::string events = eventsOf([&](EmulatedDriver& driver) {
    uint64_t first = 0, second = 0, a = 0, b = 0;
    ASSERT_EQ(driver.open(O_RDWR, &first), 0);
    ASSERT_EQ(driver.open(O_RDWR, &second), 0);
    ASSERT_EQ(driver.create(first, &a), 0);
    ASSERT_EQ(driver.create(second, &b), 0);
    ASSERT_EQ(driver.request(first, boostOf(a, 80, 60, {self}), self), 0);
    driver.release(first);
    ASSERT_EQ(driver.request(second, boostOf(b, 0, 5, {self}), self), 0);
  });
  EXPECT_NE(events.find("\"combined\":[{\"thread\":" + std::to_string(self) +
                        ",\"cpu_boost\":0}],\"ddr_floor\":5"),
            std::string::npos)
      << events;
}

}  // namespace
}  // namespace tovra::emu
