// SPDX-License-Identifier: Apache-2.0
// What a boost does to the scheduler, seen from the threads it names:
// their uclamp.min (sched_getattr) before, while and after sessions boost
// them, through raw ioctls on /dev/tovra. For the kernel job's guests.
//
//   tovra_boost_check uclamp          every rule of the boost's lifetime and
//                                     combination, on a kernel with uclamp,
//                                     class changes, started threads, an
//                                     execve by a worker and lists in turn
//                                     included
//   tovra_boost_check owner           the owner rule, as root and after
//                                     dropping to uid 65534 (the node is
//                                     opened first)
//   tovra_boost_check ddr             the DDR floor as sessions move
//   tovra_boost_check recorded-only   on a kernel without uclamp: accepted,
//                                     nothing applied; lists in turn as
//                                     debugfs shows them
//   tovra_boost_check show TOVRACTL   a busy thread's uclamp.min before,
//                                     during and after tovractl --cpu 60
//   tovra_boost_check min TID         prints the thread's uclamp.min
//   tovra_boost_check cost ROUNDS     what a request naming 32 threads costs
//                                     (printed, not judged)
// Each line says what it checked; exit 0 when all held.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/qos_protocol.h"
#include "module_stats.h"
#include "sched_attr.h"
#include "sleepers.h"

namespace {

using tovra::device::QOS_IOC_CREATE;
using tovra::device::QOS_IOC_DELETE;
using tovra::device::QOS_IOC_REQUEST;
using tovra::device::QosRequest;

int gFailed = 0;

void report(bool held, const std::string& what) {
  printf("%s %s\n", held ? "ok  " : "FAIL", what.c_str());
  fflush(stdout);
  if (!held) ++gFailed;
}

// The condition is evaluated before the message, which often reads the
// state the condition's commands left: as function arguments, the two
// could come in either order.
#define EXPECT(held, what)     \
  do {                         \
    const bool held_ = (held); \
    report(held_, (what));     \
  } while (0)

SchedAttr attrOf(pid_t tid) {
  SchedAttr attr{};
  if (!readSchedAttr(tid, &attr)) {
    perror("sched_getattr");
    exit(1);
  }
  return attr;
}
unsigned uclampMin(pid_t tid) { return attrOf(tid).utilMin; }

// What the thread itself sets, as a program would.
void setOwnClamp(pid_t tid, uint64_t which, unsigned value) {
  SchedAttr attr{};
  attr.size = sizeof(attr);
  attr.flags = kKeepAll | which;
  attr.utilMin = attr.utilMax = value;
  if (syscall(SYS_sched_setattr, tid, &attr, 0) != 0) {
    perror("sched_setattr");
    exit(1);
  }
}

class Node {
 public:
  Node() : mFd(open(tovra::device::kNodePath, tovra::device::kOpenFlags)) {
    if (mFd < 0) {
      perror("open /dev/tovra");
      exit(1);
    }
  }
  ~Node() { closeNow(); }
  void closeNow() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
  }
  uint64_t create() {
    uint64_t id = 0;
    if (ioctl(mFd, QOS_IOC_CREATE, &id) != 0) {
      perror("create");
      exit(1);
    }
    return id;
  }
  // 0 or the errno.
  int request(uint64_t id, unsigned cpu, std::vector<pid_t> tids,
              unsigned ddr = 0) {
    QosRequest record{};
    record.qos_id = id;
    record.cpu_boost = static_cast<uint16_t>(cpu);
    record.ddr_boost = static_cast<uint16_t>(ddr);
    std::sort(tids.begin(), tids.end());
    record.thread_count = static_cast<uint16_t>(tids.size());
    for (size_t i = 0; i < tids.size(); ++i) record.threads[i] = tids[i];
    return ioctl(mFd, QOS_IOC_REQUEST, &record) == 0 ? 0 : errno;
  }
  int requestRecord(QosRequest record) {
    return ioctl(mFd, QOS_IOC_REQUEST, &record) == 0 ? 0 : errno;
  }
  int remove(uint64_t id) {
    return ioctl(mFd, QOS_IOC_DELETE, &id) == 0 ? 0 : errno;
  }

 private:
  int mFd;
};

std::string is(unsigned got, unsigned want) {
  return " (" + std::to_string(got) + ", want " + std::to_string(want) + ")";
}

int uclamp() {
  EXPECT(appliesUclamp(), "stats says the boosts are applied with uclamp");
  Sleepers threads(3);
  const pid_t a = threads[0], b = threads[1], c = threads[2];
  {
    Node node;
    const uint64_t id = node.create();
    EXPECT(node.request(id, 60, {a, b}) == 0, "a request for 2 threads");
    EXPECT(uclampMin(a) == 614 && uclampMin(b) == 614,
           "both get uclamp.min 60 x 1024 / 100 = 614" + is(uclampMin(a), 614));
    EXPECT(uclampMin(c) == 0, "a thread not named is untouched");
    const long long calls = statCount("scheduler_calls");
    EXPECT(node.request(id, 60, {a, b}) == 0 &&
               statCount("scheduler_calls") == calls,
           "the same request again makes no scheduler call");
    EXPECT(
        node.request(id, 60, {a}) == 0 && uclampMin(b) == 0 &&
            uclampMin(a) == 614,
        "a request without b gives b its earlier value" + is(uclampMin(b), 0));
    EXPECT(node.remove(id) == 0 && uclampMin(a) == 0,
           "the delete gives a its earlier value" + is(uclampMin(a), 0));
    const uint64_t second = node.create();
    node.request(second, 30, {c});
    EXPECT(uclampMin(c) == 307, "30 is 307" + is(uclampMin(c), 307));
    node.closeNow();
    EXPECT(uclampMin(c) == 0, "the file's release gives c its earlier value" +
                                  is(uclampMin(c), 0));
  }
  {
    // Two sessions on one thread: the larger; deleting it, the other's.
    Node first, second;
    const uint64_t low = first.create(), high = second.create();
    first.request(low, 40, {a});
    second.request(high, 70, {a});
    EXPECT(uclampMin(a) == 717,
           "40 and 70 on one thread give 70's 717" + is(uclampMin(a), 717));
    second.remove(high);
    EXPECT(uclampMin(a) == 410,
           "deleting the 70 leaves the 40's 410" + is(uclampMin(a), 410));
    first.remove(low);
    EXPECT(uclampMin(a) == 0, "deleting both gives 0 back");
    // A session with no CPU boost left alone on the thread: 0, not 1's 10.
    const uint64_t none = first.create(), high2 = second.create();
    first.request(none, 0, {a});
    second.request(high2, 70, {a});
    second.remove(high2);
    EXPECT(uclampMin(a) == 0,
           "deleting the 70 beside a 0 gives 0 back" + is(uclampMin(a), 0));
    first.remove(none);
  }
  {
    // The thread's own value comes back, unless it changed it meanwhile.
    Node node;
    const uint64_t id = node.create();
    setOwnClamp(a, kClampMin, 100);
    node.request(id, 50, {a});
    EXPECT(uclampMin(a) == 512, "50 is 512" + is(uclampMin(a), 512));
    node.request(id, 50, {});
    EXPECT(uclampMin(a) == 100,
           "the thread's own 100 comes back" + is(uclampMin(a), 100));
    node.request(id, 50, {a});
    setOwnClamp(a, kClampMin, 200);
    node.remove(id);
    EXPECT(uclampMin(a) == 200,
           "a value the thread set while boosted is left alone" +
               is(uclampMin(a), 200));
    setOwnClamp(a, kClampMin, 0);
  }
  {
    // Above the thread's uclamp.max, the max.
    Node node;
    const uint64_t id = node.create();
    setOwnClamp(b, kClampMax, 300);
    node.request(id, 90, {b});
    EXPECT(uclampMin(b) == 300,
           "90 above a uclamp.max of 300 gives 300" + is(uclampMin(b), 300));
    const long long calls = statCount("scheduler_calls");
    node.request(id, 95, {b});
    EXPECT(uclampMin(b) == 300 && statCount("scheduler_calls") == calls,
           "95, still 300, makes no scheduler call");
    // The thread raises its max: the same request again gives it the boost.
    setOwnClamp(b, kClampMax, 1024);
    node.request(id, 95, {b});
    EXPECT(uclampMin(b) == 973,
           "the same request after the thread raised its uclamp.max to 1024 "
           "gives 95's 973" +
               is(uclampMin(b), 973));
    node.remove(id);
    EXPECT(uclampMin(b) == 0, "and 0 after");
  }
  return gFailed == 0 ? 0 : 1;
}

// The DDR floor is the largest DDR boost of the live sessions, whichever
// of them moves, and 0 when none has one.
int ddrFloor() {
  const auto floorIs = [](unsigned want, const std::string& what) {
    const long long floor = statCount("ddr_floor");
    EXPECT(floor == want, what + is(static_cast<unsigned>(floor), want));
  };
  floorIs(0, "no session: floor 0");
  Node node;
  const uint64_t a = node.create(), b = node.create(), c = node.create();
  node.request(a, 0, {}, 30);
  floorIs(30, "a at 30");
  node.request(a, 0, {}, 50);
  floorIs(50, "a up to 50");
  node.request(a, 0, {}, 10);
  floorIs(10, "a down to 10");
  node.request(b, 0, {}, 20);
  node.request(c, 0, {}, 20);
  floorIs(20, "b and c at 20 over a's 10");
  node.remove(c);
  floorIs(20, "c gone, b still at 20");
  node.request(a, 0, {}, 10);
  floorIs(20, "a repeating its 10 leaves b's 20");
  node.remove(b);
  floorIs(10, "b gone: a's 10");
  QosRequest refused{};
  refused.qos_id = a;
  refused.ddr_boost = 101;
  EXPECT(node.requestRecord(refused) == EINVAL,
         "a DDR boost of 101 is refused");
  floorIs(10, "and leaves the floor");
  node.request(a, 0, {}, 0);
  floorIs(0, "a down to 0");
  node.request(a, 0, {}, 40);
  node.closeNow();
  floorIs(0, "the file's release takes a's 40");
  return gFailed == 0 ? 0 : 1;
}

// Sets a thread's policy with its parameters; exits on failure.
void setPolicy(pid_t tid, const SchedAttr& wanted) {
  SchedAttr attr = wanted;
  attr.size = sizeof(attr);
  if (syscall(SYS_sched_setattr, tid, &attr, 0) != 0) {
    perror("sched_setattr (policy)");
    exit(1);
  }
}

std::string policyOf(const SchedAttr& attr) {
  return " (policy " + std::to_string(attr.policy) + " nice " +
         std::to_string(attr.nice) + " priority " +
         std::to_string(attr.priority) + " runtime " +
         std::to_string(attr.runtime) + " deadline " +
         std::to_string(attr.deadline) + " period " +
         std::to_string(attr.period) + ")";
}

bool samePolicy(const SchedAttr& a, const SchedAttr& b) {
  return a.policy == b.policy && a.nice == b.nice && a.priority == b.priority &&
         a.runtime == b.runtime && a.deadline == b.deadline &&
         a.period == b.period;
}

// A boost is a floor: only uclamp.min moves, each policy keeps its
// parameters, a thread's own higher value stays, and each call on the
// scheduler is counted.
int floors() {
  Sleepers threads(6);
  const pid_t niced = threads[0], fifo = threads[1], deadline = threads[2],
              high = threads[3], realtime = threads[4], equal = threads[5];
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(niced), 5) != 0) {
    perror("setpriority");
    return 1;
  }
  SchedAttr policy{};
  policy.policy = SCHED_FIFO;
  policy.priority = 10;
  setPolicy(fifo, policy);
  setPolicy(realtime, policy);
  // A real-time or deadline thread's uclamp.min is 1024 unless it sets
  // another.
  setOwnClamp(fifo, kClampMin, 100);
  policy = SchedAttr{};
  policy.policy = SCHED_DEADLINE;
  policy.runtime = 10'000'000;
  policy.deadline = policy.period = 100'000'000;
  setPolicy(deadline, policy);
  setOwnClamp(deadline, kClampMin, 100);
  setOwnClamp(high, kClampMin, 800);
  setOwnClamp(equal, kClampMin, 512);
  const std::vector<pid_t> boosted = {niced, fifo, deadline};
  std::vector<SchedAttr> before;
  for (pid_t tid : boosted) before.push_back(attrOf(tid));

  Node node;
  const uint64_t id = node.create();
  const long long calls = statCount("scheduler_calls");
  EXPECT(
      node.request(id, 50, {niced, fifo, deadline, high, realtime, equal}) == 0,
      "a request for 6 threads of 3 policies");
  EXPECT(
      statCount("scheduler_calls") == calls + 3,
      "makes one scheduler call for each thread it raises" +
          is(static_cast<unsigned>(statCount("scheduler_calls") - calls), 3));
  for (size_t i = 0; i < boosted.size(); ++i) {
    const SchedAttr after = attrOf(boosted[i]);
    EXPECT(after.utilMin == 512 && samePolicy(after, before[i]),
           "thread " + std::to_string(i) + " gets 512 with its policy" +
               policyOf(after) + is(after.utilMin, 512));
  }
  EXPECT(uclampMin(high) == 800 && uclampMin(realtime) == 1024 &&
             uclampMin(equal) == 512,
         "an own 800, an own 512 and a real-time thread's 1024 stay under "
         "50's 512" +
             is(uclampMin(high), 800));
  node.request(id, 90, {high, realtime});
  EXPECT(uclampMin(high) == 922 && uclampMin(realtime) == 1024,
         "90's 922 raises the own 800" + is(uclampMin(high), 922));
  node.request(id, 50, {high, realtime});
  EXPECT(uclampMin(high) == 800,
         "back at 50 the thread has its own 800" + is(uclampMin(high), 800));
  node.request(id, 90, {high});
  node.remove(id);
  EXPECT(uclampMin(high) == 800 && uclampMin(niced) == 0 &&
             uclampMin(fifo) == 100 && uclampMin(deadline) == 100,
         "the delete gives each its own value back" + is(uclampMin(high), 800));
  for (size_t i = 0; i < boosted.size(); ++i)
    EXPECT(samePolicy(attrOf(boosted[i]), before[i]),
           "thread " + std::to_string(i) + " keeps its policy after" +
               policyOf(attrOf(boosted[i])));
  // The niced thread never set a clamp: it got the default back, which a
  // real-time policy raises to 1024, not a value of its own.
  policy = SchedAttr{};
  policy.policy = SCHED_FIFO;
  policy.priority = 10;
  setPolicy(niced, policy);
  EXPECT(uclampMin(niced) == 1024,
         "a thread given its default back gets the real-time default on "
         "SCHED_FIFO" +
             is(uclampMin(niced), 1024));
  // The threads end with their policies; SCHED_DEADLINE ones may not fork.
  return gFailed == 0 ? 0 : 1;
}

// A boosted thread that turns real-time or deadline keeps the floor of its
// new class: the kernel keeps the module's value meanwhile, as if the
// thread had set it, so the session's next request looks and gives the
// class's default back; so does the delete.
int classes() {
  Sleepers threads(2);
  const pid_t fifo = threads[0], deadline = threads[1];
  Node node;
  const uint64_t id = node.create();
  node.request(id, 50, {fifo, deadline});
  EXPECT(uclampMin(fifo) == 512 && uclampMin(deadline) == 512,
         "both boosted to 512" + is(uclampMin(fifo), 512));
  SchedAttr policy{};
  policy.policy = SCHED_FIFO;
  policy.priority = 10;
  setPolicy(fifo, policy);
  policy = SchedAttr{};
  policy.policy = SCHED_DEADLINE;
  policy.runtime = 10'000'000;
  policy.deadline = policy.period = 100'000'000;
  setPolicy(deadline, policy);
  EXPECT(uclampMin(fifo) == 512,
         "until the next request the kernel keeps the module's 512 on a "
         "thread turned SCHED_FIFO" +
             is(uclampMin(fifo), 512));
  const long long calls = statCount("scheduler_calls");
  EXPECT(node.request(id, 50, {fifo, deadline}) == 0 &&
             uclampMin(fifo) == 1024 && uclampMin(deadline) == 1024,
         "the same request again gives SCHED_FIFO and SCHED_DEADLINE their "
         "1024" +
             is(uclampMin(fifo), 1024) + is(uclampMin(deadline), 1024));
  EXPECT(
      statCount("scheduler_calls") == calls + 2,
      "with one scheduler call for each" +
          is(static_cast<unsigned>(statCount("scheduler_calls") - calls), 2));
  node.request(id, 60, {fifo, deadline});
  EXPECT(uclampMin(fifo) == 1024 && uclampMin(deadline) == 1024,
         "60's 614 does not lower their 1024" + is(uclampMin(fifo), 1024));
  // Back to SCHED_OTHER while named: its default again, and then the boost.
  policy = SchedAttr{};
  policy.policy = SCHED_OTHER;
  setPolicy(fifo, policy);
  EXPECT(uclampMin(fifo) == 0,
         "SCHED_OTHER again gives the thread 0" + is(uclampMin(fifo), 0));
  node.request(id, 60, {fifo, deadline});
  EXPECT(uclampMin(fifo) == 614,
         "the next request boosts it to 614 again" + is(uclampMin(fifo), 614));
  policy.policy = SCHED_FIFO;
  policy.priority = 10;
  setPolicy(fifo, policy);
  node.remove(id);
  EXPECT(uclampMin(fifo) == 1024 && uclampMin(deadline) == 1024,
         "after the delete a thread turned SCHED_FIFO while boosted has its "
         "class's 1024" +
             is(uclampMin(fifo), 1024));
  // The threads end with their policies; SCHED_DEADLINE ones may not fork.
  return gFailed == 0 ? 0 : 1;
}

// Sets or clears the calling thread's SCHED_RESET_ON_FORK; it stays
// SCHED_OTHER with its nice value. (With SCHED_FLAG_KEEP_POLICY the kernel
// would keep the flag as it is.)
void setResetOnFork(bool on) {
  SchedAttr attr{};
  attr.size = sizeof(attr);
  attr.policy = SCHED_OTHER;
  attr.flags = kKeepParams | (on ? kResetOnFork : 0);
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    perror("sched_setattr (reset on fork)");
    exit(1);
  }
}

// A thread that a boosted thread starts inherits its uclamp.min, the
// kernel's rule at fork, and keeps it after the session ends: the module
// knows only the threads a request names. A thread with
// SCHED_RESET_ON_FORK starts its children at the default instead.
int children() {
  const pid_t self = static_cast<pid_t>(gettid());
  for (const bool reset : {false, true}) {
    setResetOnFork(reset);
    Node node;
    const uint64_t id = node.create();
    node.request(id, 50, {self});
    Sleepers started(1);
    const unsigned inherited = uclampMin(started[0]);
    node.remove(id);
    const unsigned want = reset ? 0 : 512;
    EXPECT(uclampMin(self) == 0 && inherited == want &&
               uclampMin(started[0]) == want,
           std::string(reset ? "with" : "without") +
               " SCHED_RESET_ON_FORK a thread started under a boost has " +
               std::to_string(want) + ", also after the delete" +
               is(uclampMin(started[0]), want));
    setResetOnFork(false);
  }
  return gFailed == 0 ? 0 : 1;
}

std::string commOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A boosted thread other than its process's leader that calls execve takes
// the leader's thread ID: the boost follows it into the new program, and
// the delete gives that program its own value back.
int execByAWorker() {
  int tidPipe[2];
  if (pipe(tidPipe) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(tidPipe[0]);
    std::thread worker([&] {
      const pid_t tid = static_cast<pid_t>(gettid());
      if (write(tidPipe[1], &tid, sizeof(tid)) != sizeof(tid)) _exit(1);
      while (uclampMin(tid) == 0) usleep(1000);
      execl("/bin/busybox", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    });
    worker.join();
    _exit(1);
  }
  close(tidPipe[1]);
  pid_t worker = 0;
  if (read(tidPipe[0], &worker, sizeof(worker)) != sizeof(worker)) return 1;
  close(tidPipe[0]);
  Node node;
  const uint64_t id = node.create();
  node.request(id, 50, {worker});
  for (int i = 0; i < 5000 && commOf(child) != "busybox"; ++i) usleep(1000);
  const bool executed = commOf(child) == "busybox";
  const unsigned during = executed ? uclampMin(child) : 0;
  node.remove(id);
  const unsigned after = executed ? uclampMin(child) : 0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT(executed && during == 512,
         "a worker that calls execve keeps its 512 as the process's leader" +
             is(during, 512));
  EXPECT(executed && after == 0,
         "and the delete gives the new program its own 0 back" + is(after, 0));
  return gFailed == 0 ? 0 : 1;
}

// Makes `wanted`, a free thread ID, the next one the kernel hands out
// (ns_last_pid: the guests' kernels have CONFIG_CHECKPOINT_RESTORE). The
// caller starts its thread right after and checks the number it got.
void nextIdWillBe(pid_t wanted) {
  std::ofstream("/proc/sys/kernel/ns_last_pid") << (wanted - 1);
}

// A thread that waits until its scope ends, started with a given ID.
class ThreadWithId {
 public:
  ~ThreadWithId() { stop(); }
  // Whether the thread got `wanted`: a kernel thread that starts meanwhile
  // may take it, so a few tries.
  bool start(pid_t wanted) {
    for (int attempt = 0; attempt < 50 && mTid != wanted; ++attempt) {
      stop();
      nextIdWillBe(wanted);
      mTid = 0;
      mThread = std::thread([this] {
        mTid = static_cast<pid_t>(gettid());
        while (!mDone) usleep(1000);
      });
      while (mTid == 0) usleep(100);
    }
    return mTid == wanted;
  }
  pid_t tid() const { return mTid; }

 private:
  void stop() {
    if (!mThread.joinable()) return;
    mDone = true;
    mThread.join();
    mDone = false;
  }
  std::atomic<pid_t> mTid{0};
  std::atomic<bool> mDone{false};
  std::thread mThread;
};

// A thread that exits while boosted, and one that gets its number after.
int reuse() {
  Node node;
  const uint64_t id = node.create();
  // Started first, so that its ID is below the exiting thread's.
  Sleepers early(1);
  Sleepers first(1);
  const pid_t old = first[0];
  node.request(id, 80, {old});
  EXPECT(uclampMin(old) == 819, "80 is 819" + is(uclampMin(old), 819));
  // A second session, to repeat its request once the ID is another's, with
  // a thread before it in its list. Not the main thread: a thread it starts
  // inherits its uclamp.min.
  const uint64_t repeated = node.create();
  const pid_t self = early[0];
  node.request(repeated, 30, {self, old});
  first.end(0);
  // A check that could not arrange the reuse fails, so that it is never
  // silently left out.
  ThreadWithId second;
  const bool arranged = second.start(old);
  const pid_t reused = second.tid();
  EXPECT(arranged, "a new thread gets the exited one's ID " +
                       std::to_string(old) + is(reused, old));
  if (arranged) {
    EXPECT(uclampMin(reused) == 0,
           "the thread with the reused ID is not boosted");
    setOwnClamp(reused, kClampMin, 123);
    node.remove(id);
    EXPECT(uclampMin(reused) == 123,
           "the delete does not touch the thread with the reused ID" +
               is(uclampMin(reused), 123));
    EXPECT(node.request(repeated, 30, {self, old}) == 0 &&
               uclampMin(reused) == 307,
           "a request repeated after the reuse boosts the thread that has "
           "the ID now" +
               is(uclampMin(reused), 307));
    node.remove(repeated);
    EXPECT(uclampMin(reused) == 123,
           "and its delete gives that thread its own value back" +
               is(uclampMin(reused), 123));
  }
  return gFailed == 0 ? 0 : 1;
}

// The owner rule holds with and without uclamp; the values are looked at
// only where the module applies them.
int owner() {
  const bool applies = appliesUclamp();
  const auto boosted = [applies](pid_t tid, unsigned want) {
    return !applies || uclampMin(tid) == want;
  };
  Sleepers own(1);
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    // Another process: it reports its pid and waits to be told to go.
    const pid_t self = getpid();
    if (write(fromChild[1], &self, sizeof(self)) != sizeof(self)) _exit(1);
    char go;
    _exit(read(toChild[0], &go, 1) == 1 ? 0 : 1);
  }
  pid_t other = 0;
  if (read(fromChild[0], &other, sizeof(other)) != sizeof(other)) return 1;
  {
    Node node;
    const uint64_t id = node.create();
    EXPECT(node.request(id, 50, {other}) == 0 && boosted(other, 512),
           "with CAP_SYS_NICE another process's thread is boosted");
    node.remove(id);
    EXPECT(boosted(other, 0), "and restored by the delete");
  }
  Node node;  // opened while root, used after
  const uint64_t id = node.create();
  // Lists accepted while root: one of own threads, then one with another
  // process's thread, then the first again, taken up from where it was
  // parked: the second stays parked.
  const uint64_t privileged = node.create();
  node.request(privileged, 40, {own[0]});
  node.request(privileged, 40, {own[0], other});
  node.request(privileged, 40, {own[0]});
  // glibc changes the ids of every thread; the effective capabilities go
  // with a uid that is no longer 0.
  if (setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    perror("setresuid");
    return 1;
  }
  EXPECT(node.request(id, 50, {own[0]}) == 0 && boosted(own[0], 512),
         "unprivileged, the caller's own thread is boosted");
  // Going back to the parked list is a request like any other.
  const int backError = node.request(privileged, 40, {own[0], other});
  EXPECT(backError == EPERM && boosted(other, 0),
         std::string("unprivileged, going back to a list parked while root "
                     "that names another process's thread gives EPERM: ") +
             strerror(backError));
  node.remove(privileged);
  // The same request again, from a child that shares the file: the thread
  // is the parent's, so the child may not name it.
  const pid_t repeater = fork();
  if (repeater == 0) _exit(node.request(id, 50, {own[0]}) == EPERM ? 0 : 1);
  int repeaterStatus = 0;
  waitpid(repeater, &repeaterStatus, 0);
  EXPECT(WIFEXITED(repeaterStatus) && WEXITSTATUS(repeaterStatus) == 0,
         "unprivileged, a child repeating its parent's request on the "
         "shared file gets EPERM");
  const int error = node.request(id, 60, {own[0], other});
  EXPECT(error == EPERM, std::string("unprivileged, another process's thread "
                                     "gives EPERM: ") +
                             strerror(error));
  EXPECT(boosted(other, 0) && boosted(own[0], 512),
         "and nothing of the refused request is carried out");
  // The list before is parked; the child may not take it up either.
  Sleepers second(1);
  node.request(id, 50, {second[0]});
  const pid_t parked = fork();
  if (parked == 0) _exit(node.request(id, 50, {own[0]}) == EPERM ? 0 : 1);
  int parkedStatus = 0;
  waitpid(parked, &parkedStatus, 0);
  EXPECT(WIFEXITED(parkedStatus) && WEXITSTATUS(parkedStatus) == 0 &&
             boosted(own[0], 0) && boosted(second[0], 512),
         "unprivileged, a child going back to its parent's list before gets "
         "EPERM");
  EXPECT(node.request(id, 50, {own[0]}) == 0 && boosted(own[0], 512),
         "the parent itself goes back to it");
  EXPECT(node.request(id, 60, {99999}) == 0,
         "an ID that names no thread is accepted");
  EXPECT(boosted(own[0], 0), "a request without the own thread restores it");
  node.remove(id);
  if (write(toChild[1], "x", 1) != 1) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return gFailed == 0 ? 0 : 1;
}

// The session's line of debugfs "sessions".
std::string sessionLine(uint64_t id) {
  std::ifstream sessions("/sys/kernel/debug/tovra/sessions");
  std::string line;
  char key[32];
  snprintf(key, sizeof(key), " id=0x%llx ",
           static_cast<unsigned long long>(id));
  while (std::getline(sessions, line))
    if (line.find(key) != std::string::npos) return line;
  return "";
}

int namedLater();

// A request naming as many threads as the one before, but others: the new
// ones are the session's, the old ones are let go.
int sameCountOtherThreads() {
  Sleepers threads(2);
  const pid_t a = threads[0], b = threads[1];
  Node node;
  const uint64_t id = node.create();
  node.request(id, 40, {a});
  node.request(id, 40, {b});
  const std::string line = sessionLine(id);
  const std::string kept = " applied=" + std::to_string(b) + ":";
  EXPECT(
      line.find(kept) != std::string::npos &&
          line.find("applied=" + std::to_string(a) + ":") == std::string::npos,
      "a request for b after one for a applies to b alone: " + line);
  if (appliesUclamp()) {
    EXPECT(uclampMin(a) == 0 && uclampMin(b) == 410,
           "a gets its value back, b 40's 410" + is(uclampMin(b), 410));
    EXPECT(line.find(kept + "410 ") != std::string::npos,
           "sessions shows the 410 that b has from the module: " + line);
  }
  node.remove(id);
  return namedLater();
}

// An ID that names no thread at a request, and a thread when the same
// request comes again: the repeat links it.
int namedLater() {
  Sleepers threads(1);
  const pid_t a = threads[0], later = a + 50;
  Node node;
  const uint64_t id = node.create();
  node.request(id, 40, {a, later});
  const std::string applied = " applied=" + std::to_string(a) + ":";
  const std::string both = "," + std::to_string(later) + ":";
  EXPECT(sessionLine(id).find(applied) != std::string::npos &&
             sessionLine(id).find(both) == std::string::npos,
         "an ID with no thread is left out: " + sessionLine(id));
  nextIdWillBe(later);
  const pid_t started = threads.add();
  EXPECT(started == later, "a new thread gets the ID " + std::to_string(later) +
                               is(started, later));
  if (started == later) {
    node.request(id, 40, {a, later});
    EXPECT(sessionLine(id).find(both) != std::string::npos,
           "the same request again links the thread it names now: " +
               sessionLine(id));
  }
  node.remove(id);
  return gFailed == 0 ? 0 : 1;
}

// A session that goes back to the list it named before takes the threads
// up again; the threads of the list it leaves get their values back, and
// a thread on both lists keeps its boost throughout. Without uclamp only
// debugfs shows it.
int listsInTurn() {
  const bool applies = appliesUclamp();
  const auto mins = [applies](std::initializer_list<pid_t> tids) {
    std::string text;
    for (const pid_t tid : tids)
      text += (text.empty() ? "" : " ") +
              (applies ? std::to_string(uclampMin(tid)) : std::string("-"));
    return text;
  };
  Sleepers threads(4);
  const pid_t a = threads[0], b = threads[1], c = threads[2], d = threads[3];
  {
    Node node;
    const uint64_t id = node.create();
    // The threads the session's line shows as linked, in its order.
    const auto linked = [&] {
      const std::string line = sessionLine(id);
      const size_t at = line.find(" applied=");
      std::vector<pid_t> tids;
      if (at == std::string::npos) return tids;
      std::istringstream field(
          line.substr(at + 9, line.find(' ', at + 1) - at - 9));
      std::string entry;
      while (std::getline(field, entry, ','))
        tids.push_back(static_cast<pid_t>(atoi(entry.c_str())));
      return tids;
    };
    const std::vector<pid_t> first = {a, b}, second = {b, c, d};
    // Each request goes first: the messages show the state after it.
    node.request(id, 50, first);
    int error = node.request(id, 50, second);
    EXPECT(
        error == 0 && linked() == second && statCount("boosted_threads") == 3,
        "{a, b} then {b, c, d}: those three linked and boosted: " +
            sessionLine(id));
    if (applies) {
      EXPECT(mins({a, b, c, d}) == "0 512 512 512",
             "and a has 0 back: " + mins({a, b, c, d}));
    }
    for (int round = 0; round < 3; ++round) {
      const std::string at = ", round " + std::to_string(round);
      error = node.request(id, 60, first);
      EXPECT(error == 0 && linked() == first &&
                 statCount("boosted_threads") == 2 &&
                 sessionLine(id).find(" cpu=60 ") != std::string::npos,
             "back to {a, b} with 60: a and b linked" + at + ": " +
                 sessionLine(id));
      if (applies) {
        EXPECT(mins({a, b, c, d}) == "614 614 0 0",
               "a and b 614, c and d 0: " + mins({a, b, c, d}));
      }
      error = node.request(id, 70, second);
      EXPECT(error == 0 && linked() == second &&
                 statCount("boosted_threads") == 3 &&
                 sessionLine(id).find(" cpu=70 ") != std::string::npos,
             "back to {b, c, d} with 70" + at + ": " + sessionLine(id));
      if (applies) {
        EXPECT(mins({a, b, c, d}) == "0 717 717 717",
               "b, c and d 717, a 0: " + mins({a, b, c, d}));
      }
    }
    // A value a thread sets while its list is parked is its own.
    if (applies) setOwnClamp(a, kClampMin, 100);
    node.request(id, 50, {a, b});
    node.request(id, 50, {b, c});
    if (applies) {
      EXPECT(mins({a, b, c}) == "100 512 512",
             "a thread's own value set while parked comes back: " +
                 mins({a, b, c}));
      setOwnClamp(a, kClampMin, 0);
    }
    node.request(id, 50, {a, b});
    EXPECT(node.remove(id) == 0 && statCount("boosted_threads") == 0,
           "the delete leaves nothing boosted");
    if (applies) {
      EXPECT(mins({a, b, c, d}) == "0 0 0 0",
             "and every thread has 0 back: " + mins({a, b, c, d}));
    }
  }
  {
    // A parked thread exits and a new one gets its ID: going back to the
    // list boosts the new thread, as any request naming the ID would.
    Node node;
    const uint64_t id = node.create();
    Sleepers first(1);
    const pid_t old = first[0];
    node.request(id, 40, {old});
    node.request(id, 40, {c});
    first.end(0);
    ThreadWithId reused;
    const bool arranged = reused.start(old);
    EXPECT(arranged, "a new thread gets the parked one's ID " +
                         std::to_string(old) + is(reused.tid(), old));
    if (arranged) {
      const int error = node.request(id, 40, {old});
      EXPECT(error == 0 &&
                 sessionLine(id).find(" applied=" + std::to_string(old) +
                                      ":") != std::string::npos &&
                 statCount("boosted_threads") == 1,
             "going back to the list links the thread with the ID now: " +
                 sessionLine(id));
      if (applies) {
        EXPECT(mins({old, c}) == "410 0",
               "it has 40's 410, c 0 back: " + mins({old, c}));
      }
    }
    node.remove(id);
    EXPECT(
        statCount("boosted_threads") == 0 && (!applies || uclampMin(old) == 0),
        "and the delete leaves nothing boosted");
  }
  {
    // A file closed while a list that shares a thread is parked.
    Node node;
    const uint64_t id = node.create();
    node.request(id, 60, {a, b});
    node.request(id, 60, {b, c});
    node.closeNow();
    EXPECT(statCount("boosted_threads") == 0,
           "a release with a parked list leaves nothing boosted");
    if (applies) {
      EXPECT(mins({a, b, c}) == "0 0 0",
             "and 0 everywhere: " + mins({a, b, c}));
    }
  }
  return gFailed == 0 ? 0 : 1;
}

int recordedOnly() {
  EXPECT(statText("cpu_boost_applies") == "nothing",
         "stats says the boosts are recorded, not applied");
  Sleepers threads(1);
  Node node;
  const uint64_t id = node.create();
  const long long calls = statCount("scheduler_calls");
  EXPECT(node.request(id, 60, {threads[0]}) == 0, "a request is accepted");
  EXPECT(statCount("scheduler_calls") == calls && calls == 0,
         "and makes no scheduler call");
  node.remove(id);
  return sameCountOtherThreads();
}

int show(const char* tovractl) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> busy{0};
  std::thread worker([&] {
    busy = static_cast<pid_t>(gettid());
    volatile unsigned long spin = 0;
    while (!stop) ++spin;
  });
  while (busy == 0) usleep(100);
  printf("busy thread %d: uclamp.min %u before\n", busy.load(),
         uclampMin(busy));
  const std::string tid = std::to_string(busy);
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl(tovractl, tovractl, "--cpu", "60", "--threads", tid.c_str(), "--hold",
          "2s", static_cast<char*>(nullptr));
    _exit(127);
  }
  sleep(1);
  const unsigned during = uclampMin(busy);
  printf(
      "busy thread %d: uclamp.min %u during tovractl --cpu 60 --threads %d\n",
      busy.load(), during, busy.load());
  int status = 0;
  waitpid(child, &status, 0);
  const unsigned after = uclampMin(busy);
  printf("busy thread %d: uclamp.min %u after\n", busy.load(), after);
  stop = true;
  worker.join();
  // Without uclamp the module applies nothing, and says so in stats.
  const bool applies = appliesUclamp();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 (applies ? during == 614 && after == 0 : during == 0)
             ? 0
             : 1;
}

// Microseconds per request, for a request naming 32 threads whose values
// change every time, one repeated unchanged, and one with no threads.
int cost(int rounds) {
  Sleepers threads(32);
  std::vector<pid_t> all;
  for (size_t i = 0; i < 32; ++i) all.push_back(threads[i]);
  Node node;
  const uint64_t id = node.create();
  const auto timed = [&](const std::function<int(int)>& send) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
      if (send(i) != 0) return -1.0;
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now() - start)
               .count() /
           rounds;
  };
  const long long before = statCount("scheduler_calls");
  const double changing =
      timed([&](int i) { return node.request(id, i % 2 ? 30 : 60, all); });
  const long long changingCalls = statCount("scheduler_calls") - before;
  node.request(id, 60, all);
  const long long sameBefore = statCount("scheduler_calls");
  const double same = timed([&](int) { return node.request(id, 60, all); });
  const long long sameCalls = statCount("scheduler_calls") - sameBefore;
  const double none = timed([&](int) { return node.request(id, 60, {}); });
  node.remove(id);
  printf(
      "KT_BENCH boost: 32 threads, values changing %.2f us (%lld scheduler "
      "calls), the same values %.2f us (%lld calls), no threads %.2f us; "
      "ratios %.2f and %.2f\n",
      changing, changingCalls, same, sameCalls, none, changing / none,
      same / none);
  return changing > 0 && same > 0 && none > 0 && sameCalls == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "uclamp" && argc == 2) {
    const int rules = uclamp();
    const int others = sameCountOtherThreads();
    const int floor = floors();
    const int classChanges = classes();
    const int started = children();
    const int executed = execByAWorker();
    const int inTurn = listsInTurn();
    return reuse() == 0 && rules == 0 && others == 0 && floor == 0 &&
                   classChanges == 0 && started == 0 && executed == 0 &&
                   inTurn == 0
               ? 0
               : 1;
  }
  if (what == "owner" && argc == 2) return owner();
  if (what == "ddr" && argc == 2) return ddrFloor();
  if (what == "recorded-only" && argc == 2) {
    const int recorded = recordedOnly();
    return listsInTurn() == 0 && recorded == 0 ? 0 : 1;
  }
  if (what == "show" && argc == 3) return show(argv[2]);
  if (what == "cost" && argc == 3) return cost(atoi(argv[2]));
  if (what == "min" && argc == 3) {
    printf("%u\n", uclampMin(static_cast<pid_t>(atoi(argv[2]))));
    return 0;
  }
  fprintf(stderr,
          "usage: %s uclamp | owner | ddr | recorded-only | show TOVRACTL | "
          "min TID | "
          "cost ROUNDS\n",
          argv[0]);
  return 2;
}
