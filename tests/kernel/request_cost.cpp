// SPDX-License-Identifier: Apache-2.0
// The module's cost per command, for bench/module_cost.py: each case runs N
// and then 2N times between the window markers of
// bench/qemu_window_counter.c, so that the difference of the two windows,
// divided by N, is one command with nothing of the setup in it. Prints one
// line per window, in order: "KT_COST CASE N".
//   getppid     the cheapest system call, for scale
//   enotty      an unknown ioctl on the node: the way into the module and out
//   request-0   a request naming no thread
//   request-32  a request naming 32 threads of this process, the same each
//               time (after a first one outside the windows)
//   request-32-alternating
//               requests that name 32 threads and 32 others in turn: each
//               one changes the session's whole list, back to the one before
//   request-32-rotating
//               the same with three lists of 32: each request names a list
//               the session has not held for two requests
// Usage: tovra_request_cost [N]   (default 1000)
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/qos_protocol.h"

using tovra::device::QosRequest;

#if defined(__aarch64__)
#define OPEN_WINDOW() __asm__ volatile("hint #100" ::: "memory")
#define CLOSE_WINDOW() __asm__ volatile("hint #101" ::: "memory")
#else
#define OPEN_WINDOW() __asm__ volatile("" ::: "memory")
#define CLOSE_WINDOW() __asm__ volatile("" ::: "memory")
#endif

namespace {

int gPipe[2];
// Three lists of threads: the repeated request names the first, the
// alternating one the first two in turn, the rotating one all three.
constexpr int kLists = 3;
constexpr int kThreads = kLists * QOS_MAX_THREADS;
int32_t gTids[kThreads];

void* sleeper(void* slot) {
  __atomic_store_n(static_cast<int32_t*>(slot),
                   static_cast<int32_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
  // Until main's exit closes the pipe.
  char byte;
  while (read(gPipe[0], &byte, 1) > 0) {
  }
  return nullptr;
}

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(1);
}

// Runs `command` n times in a window of its own, then 2n times.
void measure(const char* name, unsigned n, int (*command)(void*),
             void* argument) {
  for (unsigned times = n; times <= 2 * n; times += n) {
    OPEN_WINDOW();
    for (unsigned i = 0; i < times; ++i) command(argument);
    CLOSE_WINDOW();
    printf("KT_COST %s %u\n", name, times);
  }
}

struct NodeCommand {
  int fd;
  unsigned long number;
  void* argument;
};

int nodeIoctl(void* data) {
  const auto* command = static_cast<const NodeCommand*>(data);
  return ioctl(command->fd, command->number, command->argument);
}

int parentPid(void*) { return static_cast<int>(syscall(SYS_getppid)); }

// Each call sends the next of `lists` records.
struct InTurn {
  int fd;
  unsigned lists;
  QosRequest records[kLists];
  unsigned next;
};

int requestInTurn(void* data) {
  auto* requests = static_cast<InTurn*>(data);
  QosRequest* record = &requests->records[requests->next++ % requests->lists];
  return ioctl(requests->fd, tovra::device::QOS_IOC_REQUEST, record);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned n =
      argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 1000;
  if (pipe(gPipe) != 0) fail("pipe");
  gTids[0] = static_cast<int32_t>(syscall(SYS_gettid));
  for (int i = 1; i < kThreads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sleeper, &gTids[i]) != 0)
      fail("pthread_create");
  }
  for (int i = 1; i < kThreads; ++i) {
    while (__atomic_load_n(&gTids[i], __ATOMIC_ACQUIRE) == 0) usleep(1000);
  }
  for (int list = 0; list < kLists; ++list)
    std::sort(gTids + list * QOS_MAX_THREADS,
              gTids + (list + 1) * QOS_MAX_THREADS);

  const int fd = open(tovra::device::kNodePath, tovra::device::kOpenFlags);
  if (fd < 0) fail("open");
  uint64_t id = 0;
  if (ioctl(fd, tovra::device::QOS_IOC_CREATE, &id) != 0) fail("create");
  QosRequest record;
  std::memset(&record, 0, sizeof(record));
  record.qos_id = id;
  record.ddr_boost = 30;
  record.cpu_boost = 50;

  measure("getppid", n, parentPid, nullptr);
  uint64_t word = 0;
  NodeCommand unknown = {fd, _IOW('Q', 9, uint64_t), &word};
  measure("enotty", n, nodeIoctl, &unknown);
  NodeCommand request = {fd, tovra::device::QOS_IOC_REQUEST, &record};
  if (nodeIoctl(&request) != 0) fail("request-0");
  measure("request-0", n, nodeIoctl, &request);
  record.thread_count = QOS_MAX_THREADS;
  std::memcpy(record.threads, gTids, sizeof(record.threads));
  if (nodeIoctl(&request) != 0) fail("request-32");
  measure("request-32", n, nodeIoctl, &request);
  InTurn inTurn = {fd, 2, {record, record, record}, 1};
  for (int list = 1; list < kLists; ++list) {
    std::memcpy(inTurn.records[list].threads, gTids + list * QOS_MAX_THREADS,
                sizeof(record.threads));
  }
  if (requestInTurn(&inTurn) != 0) fail("request-32-alternating");
  measure("request-32-alternating", n, requestInTurn, &inTurn);
  inTurn.lists = 3;
  if (requestInTurn(&inTurn) != 0) fail("request-32-rotating");
  measure("request-32-rotating", n, requestInTurn, &inTurn);
  ioctl(fd, tovra::device::QOS_IOC_DELETE, &id);
  close(fd);
  return 0;
}
