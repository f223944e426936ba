// SPDX-License-Identifier: Apache-2.0
// The kernel job's raw clients of /dev/tovra, for what the library never
// does on purpose: races on one descriptor, a file full of sessions, the
// memory they cost and what a lookup costs among many.
//
//   tovra_driver_stress race ROUNDS   one thread creates with an id pointer
//                                     that cannot be written while another
//                                     deletes the id being handed out
//   tovra_driver_stress race-request ROUNDS
//                                     the same create while another thread
//                                     sends requests on the id being handed
//                                     out, boosting itself: none may be
//                                     accepted, and once the file is closed
//                                     nothing stays boosted
//   tovra_driver_stress uffd          the same window held open with
//                                     userfaultfd: a request and a delete
//                                     in it find no session; exit 77
//                                     without userfaultfd
//   tovra_driver_stress cap           creates until refused: ENOSPC at the cap
//   tovra_driver_stress charge N      N sessions raise the memory cgroup's
//                                     memory.current by their size
//   tovra_driver_stress lookup N      the cost of a request with 1 and with
//                                     N sessions on the file (printed only)
//   tovra_driver_stress name TEXT     holds one session under the process
//                                     name TEXT until killed
//   tovra_driver_stress as-nobody PROGRAM [ARG...]
//                                     runs PROGRAM as uid and gid 65534,
//                                     with no capability
//   tovra_driver_stress rules         each refused request counts every rule
//                                     it breaks in debugfs "stats", and only
//                                     those
//   tovra_driver_stress counters      a script of commands, accepted and
//                                     refused, moves each counter of "stats"
//                                     by exactly what it did
//   tovra_driver_stress pid-namespace PID 1 of a PID namespace of its own
//                                     boosts itself: "sessions" names it by
//                                     the initial namespace's number, its
//                                     own beside it
//   tovra_driver_stress one-thread N  N sessions name one thread; its file
//                                     closes while another file's requests
//                                     go on: prints the close's time and the
//                                     slowest request; nothing stays boosted
//   tovra_driver_stress shared-threads ROUNDS
//                                     workers on files of their own boost
//                                     the same threads at once; each round's
//                                     last requests decide the boosts and
//                                     the floor, and nothing stays boosted
//   tovra_driver_stress write PATH TEXT
//                                     one write(2) of TEXT: prints "ok" or
//                                     the errno's text
//   tovra_driver_stress fail-nth N    opens, creates and first requests
//                                     with the kernel's Nth allocation
//                                     failed, for N = 1..N: each gives 0 or
//                                     ENOMEM, and some ENOMEM
// Each prints what it saw and exits 0 when it is what the driver promises.
#include <fcntl.h>
#include <grp.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

int openNode() {
  const int fd = open(tovra::device::kNodePath, tovra::device::kOpenFlags);
  if (fd < 0) {
    fprintf(stderr, "open %s: %s\n", tovra::device::kNodePath, strerror(errno));
    exit(1);
  }
  return fd;
}

// 0 or the errno of the command.
int command(int fd, unsigned long number, void* argument) {
  return ioctl(fd, number, argument) == 0 ? 0 : errno;
}

uint64_t createOrDie(int fd) {
  uint64_t id = 0;
  const int error = command(fd, QOS_IOC_CREATE, &id);
  if (error != 0) {
    fprintf(stderr, "create: %s\n", strerror(error));
    exit(1);
  }
  return id;
}

int deleteId(int fd, uint64_t id) { return command(fd, QOS_IOC_DELETE, &id); }

// The id the next create hands out, when nothing else creates meanwhile.
uint64_t nextId(int fd) {
  const uint64_t id = createOrDie(fd);
  deleteId(fd, id);
  return id + 1;
}

// A page that no write reaches: every put_user into it fails.
uint64_t* unwritablePage() {
  void* page =
      mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  return static_cast<uint64_t*>(page);
}

int race(int rounds) {
  const int fd = openNode();
  uint64_t* unwritable = unwritablePage();
  int hits = 0, wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t predicted = nextId(fd);
    std::atomic<bool> created{false};
    int createError = 0;
    std::thread creator([&] {
      createError = command(fd, QOS_IOC_CREATE, unwritable);
      created = true;
    });
    bool deleted = false;
    while (!created.load() && !deleted) deleted = deleteId(fd, predicted) == 0;
    creator.join();
    if (!deleted) deleted = deleteId(fd, predicted) == 0;
    if (createError != EFAULT) ++wrong;
    if (deleted) ++hits;
  }
  // Whoever won each round, no id may be left behind.
  const int leftOver = deleteId(fd, nextId(fd) - 1) == 0 ? 1 : 0;
  close(fd);
  printf("race: %d rounds, the delete won %d, creates not EFAULT %d\n", rounds,
         hits, wrong);
  return wrong == 0 && leftOver == 0 ? 0 : 1;
}

int uffd() {
  const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  if (uffd < 0) {
    printf("uffd: no userfaultfd here (%s)\n", strerror(errno));
    return 77;
  }
  uffdio_api api{};
  api.api = UFFD_API;
  if (ioctl(uffd, UFFDIO_API, &api) != 0) {
    printf("uffd: UFFDIO_API: %s\n", strerror(errno));
    return 77;
  }
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<uintptr_t>(page);
  reg.range.len = 4096;
  reg.mode = UFFDIO_REGISTER_MODE_MISSING;
  if (page == MAP_FAILED || ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) {
    printf("uffd: UFFDIO_REGISTER: %s\n", strerror(errno));
    return 1;
  }
  const int fd = openNode();
  const uint64_t predicted = nextId(fd);
  int createError = -1;
  // The create stops in its put_user until the fault is answered.
  std::thread creator([&] { createError = command(fd, QOS_IOC_CREATE, page); });
  pollfd ready{uffd, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) {
    printf("uffd: the create never touched the page\n");
    return 1;
  }
  uffd_msg message{};
  if (read(uffd, &message, sizeof(message)) != sizeof(message) ||
      message.event != UFFD_EVENT_PAGEFAULT) {
    printf("uffd: no page fault event\n");
    return 1;
  }
  // The window: the id is taken but not yet written back, so no other
  // command may find the session.
  QosRequest request = {};
  request.qos_id = predicted;
  request.cpu_boost = 50;
  request.thread_count = 1;
  request.threads[0] = static_cast<int32_t>(syscall(SYS_gettid));
  const int requestError = command(fd, QOS_IOC_REQUEST, &request);
  const int deleteError = deleteId(fd, predicted);
  // Unmapped, the retried write fails and the create must take its id back.
  munmap(page, 4096);
  uffdio_range range{reinterpret_cast<uintptr_t>(page), 4096};
  ioctl(uffd, UFFDIO_WAKE, &range);
  creator.join();
  const int again = deleteId(fd, predicted);
  close(fd);
  close(uffd);
  printf(
      "uffd: in the window request %s, delete %s; create %s, a second "
      "delete %s\n",
      strerror(requestError), strerror(deleteError), strerror(createError),
      strerror(again));
  return requestError == EINVAL && deleteError == EINVAL &&
                 createError == EFAULT && again == EINVAL
             ? 0
             : 1;
}

int cap() {
  const int fd = openNode();
  uint64_t id = 0, last = 0;
  long created = 0;
  int error;
  while ((error = command(fd, QOS_IOC_CREATE, &id)) == 0) {
    last = id;
    if (++created > tovra::device::kMaxSessionsPerFile) break;
  }
  // One freed place takes exactly one more.
  const int afterDelete =
      deleteId(fd, last) == 0 ? command(fd, QOS_IOC_CREATE, &id) : -1;
  const int beyond = command(fd, QOS_IOC_CREATE, &id);
  close(fd);
  printf("cap: %ld creates, then %s; after a delete %s, then %s\n", created,
         strerror(error), strerror(afterDelete), strerror(beyond));
  return created == tovra::device::kMaxSessionsPerFile && error == ENOSPC &&
                 afterDelete == 0 && beyond == ENOSPC
             ? 0
             : 1;
}

// memory.current of the cgroup (v2) this process is in.
long memoryCurrent() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  std::ifstream current("/sys/fs/cgroup" + path + "/memory.current");
  long bytes = -1;
  current >> bytes;
  return bytes;
}

int charge(int count) {
  const long before = memoryCurrent();
  if (before < 0) {
    printf("charge: no memory.current for this process's cgroup\n");
    return 1;
  }
  const int fd = openNode();
  for (int i = 0; i < count; ++i) createOrDie(fd);
  const long after = memoryCurrent();
  close(fd);
  const long released = memoryCurrent();
  // A session is well over 100 bytes; half of that is the floor.
  const long floor = static_cast<long>(count) * 50;
  printf(
      "charge: %d sessions raised memory.current by %ld bytes (floor %ld); "
      "%ld after the close\n",
      count, after - before, floor, released - before);
  return after - before >= floor ? 0 : 1;
}

double microsPerRequest(int fd, uint64_t id, int rounds) {
  QosRequest record{};
  record.qos_id = id;
  record.cpu_boost = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (command(fd, QOS_IOC_REQUEST, &record) != 0) return -1;
  }
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
             .count() /
         rounds;
}

int lookup(int count) {
  const int fd = openNode();
  const uint64_t first = createOrDie(fd);
  const double alone = microsPerRequest(fd, first, 2000);
  uint64_t last = first;
  for (int i = 1; i < count; ++i) last = createOrDie(fd);
  const double firstOfMany = microsPerRequest(fd, first, 2000);
  const double lastOfMany = microsPerRequest(fd, last, 2000);
  close(fd);
  printf(
      "KT_BENCH lookup: request %.2f us with 1 session, with %d: "
      "%.2f us (first id), %.2f us (last id), last/alone %.2f\n",
      alone, count, firstOfMany, lastOfMany, lastOfMany / alone);
  return alone > 0 && firstOfMany > 0 && lastOfMany > 0 ? 0 : 1;
}

int name(const char* text) {
  prctl(PR_SET_NAME, text);
  const int fd = openNode();
  createOrDie(fd);
  printf("holding\n");
  fflush(stdout);
  pause();
  return 1;
}

// Fails the calling thread's Nth fault-injection point from now on; 0 ends
// it. The file stays open, so that setting it allocates nothing.
void failNth(int nth) {
  static const int fd = open("/proc/thread-self/fail-nth", O_WRONLY);
  const std::string text = std::to_string(nth);
  if (fd < 0 || pwrite(fd, text.c_str(), text.size(), 0) < 0) {
    perror("fail-nth");
    exit(1);
  }
}

int failNthRounds(int rounds) {
  int refusedOpens = 0, refusedCreates = 0, refusedRequests = 0, wrong = 0;
  for (int nth = 1; nth <= rounds; ++nth) {
    failNth(nth);
    const int fd = open(tovra::device::kNodePath, tovra::device::kOpenFlags);
    const int openError = fd < 0 ? errno : 0;
    failNth(0);
    if (openError == ENOMEM) ++refusedOpens;
    if (openError != 0 && openError != ENOMEM) ++wrong;
    if (fd < 0) continue;
    close(fd);
  }
  const int fd = openNode();
  for (int nth = 1; nth <= rounds; ++nth) {
    uint64_t id = 0;
    failNth(nth);
    const int error = command(fd, QOS_IOC_CREATE, &id);
    failNth(0);
    if (error == ENOMEM) ++refusedCreates;
    if (error != 0 && error != ENOMEM) ++wrong;
    if (error == 0 && deleteId(fd, id) != 0) ++wrong;
  }
  // A first request on a session allocates its links and its two threads'
  // entries: any may fail, and the request then leaves nothing behind, an
  // entry made for the first thread included. Two threads of their own
  // each round, so that no later round tidies up after an earlier one: an
  // entry left behind outlives its thread and the module's unload sees it.
  for (int nth = 1; nth <= rounds; ++nth) {
    const Sleepers helpers(2);
    const pid_t tids[2] = {helpers[0], helpers[1]};
    const uint64_t id = createOrDie(fd);
    QosRequest request = {};
    request.qos_id = id;
    request.cpu_boost = 30;
    request.thread_count = 2;
    request.threads[0] = std::min<int32_t>(tids[0], tids[1]);
    request.threads[1] = std::max<int32_t>(tids[0], tids[1]);
    failNth(nth);
    const int error = command(fd, QOS_IOC_REQUEST, &request);
    failNth(0);
    if (error == ENOMEM) ++refusedRequests;
    if (error != 0 && error != ENOMEM) ++wrong;
    if (deleteId(fd, id) != 0) ++wrong;
  }
  close(fd);
  printf(
      "fail-nth: %d rounds, opens ENOMEM %d, creates ENOMEM %d, requests "
      "ENOMEM %d, other %d\n",
      rounds, refusedOpens, refusedCreates, refusedRequests, wrong);
  return wrong == 0 && refusedOpens > 0 && refusedCreates > 0 &&
                 refusedRequests > 0
             ? 0
             : 1;
}

}  // namespace

// A counter of "stats"; a missing one ends the run.
long long statOf(const std::string& name) {
  const long long count = statCount(name);
  if (count < 0) {
    fprintf(stderr, "stats has no %s\n", name.c_str());
    exit(1);
  }
  return count;
}

// The module's uclamp.min for a thread, or -1 where the kernel has none.
long uclampMinOf(pid_t tid) {
  SchedAttr attr;
  if (!readSchedAttr(tid, &attr)) return -1;
  return attr.size >= sizeof(attr) ? static_cast<long>(attr.utilMin) : -1;
}

int raceRequest(int rounds) {
  const int fd = openNode();
  uint64_t* unwritable = unwritablePage();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int accepted = 0, wrong = 0, leftOver = 0;
  for (int round = 0; round < rounds; ++round) {
    QosRequest request = {};
    request.qos_id = nextId(fd);
    request.cpu_boost = 100;
    request.ddr_boost = 77;
    request.thread_count = 1;
    request.threads[0] = self;
    std::atomic<bool> created{false};
    int createError = 0;
    std::thread creator([&] {
      createError = command(fd, QOS_IOC_CREATE, unwritable);
      created = true;
    });
    while (!created.load()) {
      if (command(fd, QOS_IOC_REQUEST, &request) == 0) ++accepted;
    }
    creator.join();
    if (createError != EFAULT) ++wrong;
    if (deleteId(fd, request.qos_id) == 0) ++leftOver;
  }
  close(fd);
  const long long boosted = statOf("boosted_threads");
  const long long floor = statOf("ddr_floor");
  const long uclampMin = uclampMinOf(self);
  printf(
      "race-request: %d rounds, requests accepted %d, creates not EFAULT %d, "
      "ids left %d; after the close boosted_threads %lld, ddr_floor %lld, "
      "uclamp.min %ld\n",
      rounds, accepted, wrong, leftOver, boosted, floor, uclampMin);
  return accepted == 0 && wrong == 0 && leftOver == 0 && boosted == 0 &&
                 floor == 0 && uclampMin <= 0
             ? 0
             : 1;
}

int rules() {
  static const char* const kRules[] = {"boost",        "thread_count",
                                       "reserved",     "negative_thread",
                                       "thread_order", "tail_not_zero"};
  struct Case {
    const char* what;
    void (*make)(QosRequest&);
    std::vector<std::string> broken;
  };
  const Case cases[] = {
      {"a negative ID after a larger one",
       [](QosRequest& r) { r.threads[1] = -4; },
       {"negative_thread", "thread_order"}},
      {"a negative first ID, in order",
       [](QosRequest& r) { r.threads[0] = -4; },
       {"negative_thread"}},
      {"a negative last of 32 IDs, after a larger one",
       [](QosRequest& r) {
         r.thread_count = 32;
         for (int i = 0; i < 32; ++i) r.threads[i] = 10 * (i + 1);
         r.threads[31] = -4;
       },
       {"negative_thread", "thread_order"}},
      {"descending IDs",
       [](QosRequest& r) { r.threads[2] = 15; },
       {"thread_order"}},
      {"an entry after the valid ones",
       [](QosRequest& r) { r.threads[5] = 77; },
       {"tail_not_zero"}},
      {"33 threads, the 4th of them 0",
       [](QosRequest& r) { r.thread_count = 33; },
       {"thread_count", "thread_order"}},
      {"the accepted list again, one entry of it now after the count",
       [](QosRequest& r) { r.thread_count = 2; },
       {"tail_not_zero"}},
      {"CPU 101 and reserved bytes",
       [](QosRequest& r) {
         r.cpu_boost = 101;
         r.reserved[1] = 1;
       },
       {"boost", "reserved"}},
  };
  const int fd = openNode();
  const uint64_t id = createOrDie(fd);
  int failed = 0;
  // The session's accepted list is the base each case breaks.
  QosRequest sound{};
  sound.qos_id = id;
  sound.cpu_boost = 10;
  sound.thread_count = 3;
  sound.threads[0] = 10;
  sound.threads[1] = 20;
  sound.threads[2] = 30;
  if (command(fd, QOS_IOC_REQUEST, &sound) != 0) {
    printf("FAIL the sound request is refused\n");
    ++failed;
  }
  for (const Case& c : cases) {
    QosRequest record = sound;
    c.make(record);
    long long before[6];
    for (int i = 0; i < 6; ++i)
      before[i] = statOf(std::string("refused_request_") + kRules[i]);
    const int error = command(fd, QOS_IOC_REQUEST, &record);
    std::string counted;
    for (int i = 0; i < 6; ++i)
      if (statOf(std::string("refused_request_") + kRules[i]) != before[i])
        counted += std::string(counted.empty() ? "" : " ") + kRules[i];
    std::string want;
    for (const std::string& rule : c.broken)
      want += (want.empty() ? "" : " ") + rule;
    const bool held = error == EINVAL && counted == want;
    printf("%s %s: %s, counted [%s], want EINVAL and [%s]\n",
           held ? "ok  " : "FAIL", c.what, strerror(error), counted.c_str(),
           want.c_str());
    failed += held ? 0 : 1;
  }
  deleteId(fd, id);
  close(fd);
  return failed == 0 ? 0 : 1;
}

// Every number in debugfs "stats", by name.
std::map<std::string, long long> allStats() {
  std::map<std::string, long long> values;
  std::ifstream stats("/sys/kernel/debug/tovra/stats");
  std::string name, value;
  while (stats >> name >> value)
    if (!value.empty() && isdigit(static_cast<unsigned char>(value[0])))
      values[name] = atoll(value.c_str());
  return values;
}

int counters() {
  const auto before = allStats();
  const int fd = openNode();
  const int readOnly = open(tovra::device::kNodePath, O_RDONLY | O_CLOEXEC);
  const int readOnlyError = readOnly < 0 ? errno : 0;
  if (readOnly >= 0) close(readOnly);
  const uint64_t kept = createOrDie(fd), deleted = createOrDie(fd);
  // While they live: the gauges, and a session with no request yet.
  const auto live = allStats();
  const bool gauges =
      live.count("open_files") && live.count("live_sessions") &&
      live.at("open_files") == before.at("open_files") + 1 &&
      live.at("live_sessions") == before.at("live_sessions") + 2;
  printf("%s open_files and live_sessions count the file and its 2 sessions\n",
         gauges ? "ok  " : "FAIL");
  std::string unrequested;
  {
    std::ifstream sessions("/sys/kernel/debug/tovra/sessions");
    char key[32];
    snprintf(key, sizeof(key), " id=0x%llx ",
             static_cast<unsigned long long>(kept));
    for (std::string line; std::getline(sessions, line);)
      if (line.find(key) != std::string::npos) unrequested = line;
  }
  const bool fresh =
      unrequested.find(" cpu=0 ddr=0 threads= applied= last_request_ms=-") !=
      std::string::npos;
  printf("%s a session with no request shows no values: %s\n",
         fresh ? "ok  " : "FAIL", unrequested.c_str());
  uint64_t* unwritable = unwritablePage();
  const int badCreate = command(fd, QOS_IOC_CREATE, unwritable);
  QosRequest record{};
  record.qos_id = kept;
  record.cpu_boost = 10;
  const int accepted = command(fd, QOS_IOC_REQUEST, &record);
  record.cpu_boost = 101;
  const int badBoost = command(fd, QOS_IOC_REQUEST, &record);
  record.cpu_boost = 10;
  record.qos_id = ~0ULL;
  const int unknownId = command(fd, QOS_IOC_REQUEST, &record);
  const int badRequest = command(fd, QOS_IOC_REQUEST, nullptr);
  const int deletedOnce = deleteId(fd, deleted);
  const int deletedTwice = deleteId(fd, deleted);
  const int badDelete = command(fd, QOS_IOC_DELETE, nullptr);
  uint64_t word = 0;
  const int unknownCommand = command(fd, _IOW('Q', 9, uint64_t), &word);
  // Unprivileged, a child names its parent's thread: the owner rule.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    QosRequest other{};
    other.qos_id = kept;
    other.thread_count = 1;
    other.threads[0] = parent;
    _exit(command(fd, QOS_IOC_REQUEST, &other) == EPERM ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(fd);
  const bool answers =
      readOnlyError == EACCES && badCreate == EFAULT && accepted == 0 &&
      badBoost == EINVAL && unknownId == EINVAL && badRequest == EFAULT &&
      deletedOnce == 0 && deletedTwice == EINVAL && badDelete == EFAULT &&
      unknownCommand == ENOTTY && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("%s the commands answer as the protocol says\n",
         answers ? "ok  " : "FAIL");
  const std::map<std::string, long long> moved = {
      {"opens", 1},
      {"releases", 1},
      {"refused_open_mode", 1},
      {"creates", 2},
      {"requests", 1},
      {"deletes", 1},
      {"forgotten_at_release", 1},
      {"bad_pointers", 3},
      {"refused_requests", 3},
      {"refused_request_boost", 1},
      {"refused_request_unknown_id", 1},
      {"refused_request_owner", 1},
      {"refused_deletes", 1},
      {"unknown_commands", 1}};
  int failed = answers && gauges && fresh ? 0 : 1;
  const auto after = allStats();
  for (const auto& [name, value] : moved)
    if (!after.count(name) || !before.count(name)) {
      printf("FAIL stats has no %s\n", name.c_str());
      ++failed;
    }
  for (const auto& [name, value] : after) {
    const auto want = moved.find(name);
    const long long expected = want == moved.end() ? 0 : want->second;
    const auto was = before.find(name);
    const long long delta = value - (was == before.end() ? 0 : was->second);
    if (delta != expected) {
      printf("FAIL %s moved by %lld, want %lld\n", name.c_str(), delta,
             expected);
      ++failed;
    }
  }
  printf("%s every counter moved by what the commands did\n",
         failed == 0 ? "ok  " : "FAIL");
  return failed == 0 ? 0 : 1;
}

// Requests `cpu` for the caller's own thread on session `id`.
int requestSelf(int fd, uint64_t id, uint16_t cpu) {
  QosRequest request = {};
  request.qos_id = id;
  request.cpu_boost = cpu;
  request.ddr_boost = 10;
  request.thread_count = 1;
  request.threads[0] = static_cast<int32_t>(syscall(SYS_gettid));
  return command(fd, QOS_IOC_REQUEST, &request);
}

// The line of debugfs "sessions" with " id=0xID ", or "".
std::string sessionLine(uint64_t id) {
  std::ifstream sessions("/sys/kernel/debug/tovra/sessions");
  char key[32];
  snprintf(key, sizeof(key), " id=0x%llx ",
           static_cast<unsigned long long>(id));
  for (std::string line; std::getline(sessions, line);)
    if (line.find(key) != std::string::npos) return line;
  return "";
}

// A process that is PID 1 of a PID namespace of its own boosts itself:
// "sessions" names its thread by the initial namespace's number, with the
// number its request gave beside it.
int pidNamespace() {
  if (unshare(CLONE_NEWPID) != 0) {
    perror("unshare(CLONE_NEWPID)");
    return 1;
  }
  int report[2];
  if (pipe(report) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    const int fd = openNode();
    const uint64_t id = createOrDie(fd);
    const int error = requestSelf(fd, id, 50);
    const std::string line = sessionLine(id);
    const std::string text =
        std::to_string(getpid()) + " " + std::to_string(error) + " " + line;
    if (write(report[1], text.data(), text.size()) < 0) _exit(1);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  const std::string applied =
      " threads=1 applied=" + std::to_string(child) + "(1):";
  const bool named = text.compare(0, 4, "1 0 ") == 0 &&
                     text.find(applied) != std::string::npos;
  printf("%s pid 1 of its namespace (%d here): %s\n", named ? "ok  " : "FAIL",
         child, text.c_str());
  return named && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Lock statistics, where the kernel keeps them (CONFIG_LOCK_STAT): on
// and cleared.
bool startLockStat() {
  std::ofstream("/proc/sys/kernel/lock_stat") << 1;
  std::ofstream clear("/proc/lock_stat");
  clear << 0;
  clear.flush();
  return clear.good();
}

// The longest hold of the lock class `name` since the clear, in the
// kernel's text ("12.34" microseconds), or "" when it has none.
std::string longestHold(const std::string& name) {
  std::ifstream stats("/proc/lock_stat");
  std::string line;
  while (std::getline(stats, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key != name + ":") continue;
    // Bounces and contentions, waits (min, max, total, average), bounces
    // and acquisitions, holds (min, max, ...): the tenth value after the
    // name is the longest hold.
    std::string value;
    for (int i = 0; i < 10 && fields >> value; ++i) {
    }
    return value;
  }
  return "";
}

// N sessions on one file name one thread; another process's request on
// a file of its own while the first file closes. Prints how long the
// close took and the slowest of those requests (measured, not asserted:
// no close may hold the lock across all N), and afterwards nothing may
// stay boosted.
int oneThread(int sessions) {
  using Clock = std::chrono::steady_clock;
  int ready[2], closeBegins[2], done[2];
  if (pipe(ready) != 0 || pipe(closeBegins) != 0 || pipe(done) != 0) return 1;
  const pid_t other = fork();
  if (other == 0) {
    const int fd = openNode();
    const uint64_t id = createOrDie(fd);
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1 || read(closeBegins[0], &byte, 1) != 1)
      _exit(1);
    double slowestUs = 0;
    long requests = 0;
    pollfd stop{done[0], POLLIN, 0};
    do {
      const auto start = Clock::now();
      if (requestSelf(fd, id, 20) != 0) _exit(1);
      const std::chrono::duration<double, std::micro> took =
          Clock::now() - start;
      slowestUs = std::max(slowestUs, took.count());
      ++requests;
    } while (poll(&stop, 1, 0) == 0);
    printf(
        "KT_BENCH one-thread: %ld requests on another file during the "
        "close, the slowest %.0f us\n",
        requests, slowestUs);
    fflush(stdout);
    _exit(0);
  }
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) return 1;
  const bool lockStat = startLockStat();
  const int fd = openNode();
  const auto build = Clock::now();
  for (int i = 0; i < sessions; ++i) {
    const uint64_t id = createOrDie(fd);
    if (requestSelf(fd, id, static_cast<uint16_t>(10 + i % 50)) != 0) {
      fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
  }
  const auto closeStart = Clock::now();
  if (write(closeBegins[1], &byte, 1) != 1) return 1;
  close(fd);
  const auto closed = Clock::now();
  if (write(done[1], &byte, 1) != 1) return 1;
  int status = 0;
  waitpid(other, &status, 0);
  const long boosted = statOf("boosted_threads");
  const long min = uclampMinOf(static_cast<pid_t>(syscall(SYS_gettid)));
  const std::chrono::duration<double, std::milli> made = closeStart - build,
                                                  closing = closed - closeStart;
  printf(
      "KT_BENCH one-thread: %d sessions on one thread made in %.0f ms, "
      "closed in %.0f ms; then boosted_threads %ld, uclamp.min %ld\n",
      sessions, made.count(), closing.count(), boosted, min);
  if (lockStat) {
    // The list of files, each file's sessions (one class for all files),
    // and the state that sessions of every file share.
    for (const char* lock :
         {"tovra_files_lock", "&tf->lock", "tovra_threads_lock"}) {
      printf(
          "KT_BENCH one-thread: the longest hold of %s while the sessions "
          "were made and closed: %s us (lock_stat)\n",
          lock, longestHold(lock).c_str());
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && boosted == 0 &&
                 min <= 0
             ? 0
             : 1;
}

// Workers on files of their own boost one set of threads at once: requests
// that change, repeat and switch lists, deletes, creates and closes, so that
// the threads' entries are made and forgotten under one another. Each round
// ends with every worker's last request known: the threads must have the
// largest CPU boost of them and the DDR floor must be the largest DDR
// boost. After the last round nothing may stay boosted.
int sharedThreads(int rounds) {
  constexpr int kWorkers = 4, kTargets = 6, kOperations = 300;
  const Sleepers targets(kTargets);
  std::vector<pid_t> tids = targets.tids();
  std::sort(tids.begin(), tids.end());
  const bool applies = appliesUclamp();
  std::vector<int> files(kWorkers, -1);
  std::atomic<int> wrongAnswers{0};
  int wrongRounds = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint16_t> lastCpu(kWorkers), lastDdr(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        unsigned seed = static_cast<unsigned>(round * kWorkers + w + 1);
        auto pick = [&seed](int n) {
          return static_cast<int>(rand_r(&seed) % n);
        };
        if (files[w] >= 0) close(files[w]);
        int fd = openNode();
        std::vector<uint64_t> ids;
        auto request = [&](uint64_t id, uint16_t cpu, uint16_t ddr,
                           unsigned mask) {
          QosRequest record = {};
          record.qos_id = id;
          record.cpu_boost = cpu;
          record.ddr_boost = ddr;
          for (int i = 0; i < kTargets; ++i)
            if (mask & (1u << i))
              record.threads[record.thread_count++] = tids[i];
          if (command(fd, QOS_IOC_REQUEST, &record) != 0) ++wrongAnswers;
        };
        // Two lists a session switches between, and any other.
        const unsigned lists[2] = {0x07, 0x3c};
        for (int op = 0; op < kOperations; ++op) {
          const int what = pick(10);
          if (ids.empty() || (what == 0 && ids.size() < 3)) {
            ids.push_back(createOrDie(fd));
          } else if (what == 1) {
            const size_t at =
                static_cast<size_t>(pick(static_cast<int>(ids.size())));
            if (deleteId(fd, ids[at]) != 0) ++wrongAnswers;
            ids.erase(ids.begin() + static_cast<long>(at));
          } else if (what == 2) {
            close(fd);
            fd = openNode();
            ids.clear();
          } else {
            const uint64_t id =
                ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))];
            const unsigned mask =
                what < 8 ? lists[what & 1]
                         : static_cast<unsigned>(pick(1 << kTargets));
            request(id, static_cast<uint16_t>(pick(101)),
                    static_cast<uint16_t>(pick(101)), mask);
          }
        }
        // The round's last word: one session on a new file, every thread.
        close(fd);
        fd = openNode();
        lastCpu[w] = static_cast<uint16_t>(pick(101));
        lastDdr[w] = static_cast<uint16_t>(pick(101));
        request(createOrDie(fd), lastCpu[w], lastDdr[w], (1u << kTargets) - 1);
        files[w] = fd;
      });
    }
    for (std::thread& worker : workers) worker.join();
    const int cpu = *std::max_element(lastCpu.begin(), lastCpu.end());
    const int ddr = *std::max_element(lastDdr.begin(), lastDdr.end());
    // Recorded only: no clamp (-1), or the 0 a kernel without uclamp reads.
    const long want = applies ? (cpu * 1024 + 50) / 100 : 0;
    bool right =
        statOf("ddr_floor") == ddr && statOf("boosted_threads") == kTargets;
    for (pid_t tid : tids)
      right = right && std::max(uclampMinOf(tid), 0L) == want;
    if (!right) {
      ++wrongRounds;
      printf(
          "round %d: want uclamp.min %ld on each thread, ddr_floor %d, "
          "boosted_threads %d; got uclamp.min %ld, ddr_floor %lld, "
          "boosted_threads %lld\n",
          round, want, ddr, kTargets, uclampMinOf(tids[0]), statOf("ddr_floor"),
          statOf("boosted_threads"));
    }
  }
  for (int fd : files) close(fd);
  bool restored = statOf("boosted_threads") == 0 && statOf("ddr_floor") == 0;
  for (pid_t tid : tids) restored = restored && uclampMinOf(tid) <= 0;
  printf(
      "%s shared-threads: %d workers, %d rounds of %d commands each on %d "
      "threads: %d wrong answers, %d rounds with the wrong boost or floor, "
      "%s after the close\n",
      wrongAnswers == 0 && wrongRounds == 0 && restored ? "ok  " : "FAIL",
      kWorkers, rounds, kOperations, kTargets, wrongAnswers.load(), wrongRounds,
      restored ? "nothing boosted" : "a boost left");
  return wrongAnswers == 0 && wrongRounds == 0 && restored ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "race" && argc == 3) return race(atoi(argv[2]));
  if (what == "race-request" && argc == 3) return raceRequest(atoi(argv[2]));
  if (what == "uffd" && argc == 2) return uffd();
  if (what == "cap" && argc == 2) return cap();
  if (what == "charge" && argc == 3) return charge(atoi(argv[2]));
  if (what == "lookup" && argc == 3) return lookup(atoi(argv[2]));
  if (what == "name" && argc == 3) return name(argv[2]);
  if (what == "rules" && argc == 2) return rules();
  if (what == "counters" && argc == 2) return counters();
  if (what == "pid-namespace" && argc == 2) return pidNamespace();
  if (what == "one-thread" && argc == 3) return oneThread(atoi(argv[2]));
  if (what == "shared-threads" && argc == 3)
    return sharedThreads(atoi(argv[2]));
  if (what == "write" && argc == 4) {
    const int fd = open(argv[2], O_WRONLY | O_CLOEXEC);
    const ssize_t length = static_cast<ssize_t>(strlen(argv[3]));
    const bool wrote = fd >= 0 && write(fd, argv[3], length) == length;
    printf("%s\n", wrote ? "ok" : strerror(errno));
    if (fd >= 0) close(fd);
    return wrote ? 0 : 1;
  }
  if (what == "fail-nth" && argc == 3) return failNthRounds(atoi(argv[2]));
  if (what == "as-nobody" && argc >= 3) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      perror("as-nobody");
      return 1;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
  }
  fprintf(stderr,
          "usage: %s race ROUNDS | race-request ROUNDS | uffd | cap | charge N "
          "| lookup N | name "
          "TEXT | rules | counters | pid-namespace | one-thread N | write PATH "
          "TEXT | fail-nth N | as-nobody PROGRAM [ARG...]\n",
          argv[0]);
  return 2;
}
