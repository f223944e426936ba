// SPDX-License-Identifier: Apache-2.0
// The differential table: the same sound and malformed commands, sent with
// raw ioctls to whatever driver serves the node, one line per case:
//   CASE-NAME RESULT      (RESULT: 0, or the errno's name)
// Run against tovra-emu on the host and against the kernel module in a
// guest, the two outputs must be equal line for line.
// Usage: tovra_protocol_cases [NODE]   (default /dev/tovra)
#include "protocol_cases.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/qos_protocol.h"
#include "errno_name.h"

using tovra::device::QOS_IOC_CREATE;
using tovra::device::QOS_IOC_DELETE;
using tovra::device::QOS_IOC_REQUEST;
using tovra::device::QosRequest;

namespace {

const char* gNode = tovra::device::kNodePath;

std::string resultText(int result) {
  if (result == 0) return "0";
  const char* name = tool_errno_name(errno);
  return name != nullptr ? name : std::to_string(errno);
}

int openNode(int flags = tovra::device::kOpenFlags) {
  return open(gNode, flags);
}

uint64_t createOn(int fd) {
  uint64_t id = 0;
  if (ioctl(fd, QOS_IOC_CREATE, &id) != 0) {
    perror("create");
    _exit(1);
  }
  return id;
}

using tovra::protocol::soundRecord;

// A pointer whose first bytes are mapped and whose next page is not.
char* pageBeforeAHole() {
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    perror("mmap");
    _exit(1);
  }
  char* start = static_cast<char*>(area);
  munmap(start + page, page);
  return start + page;
}

void row(const std::string& name, const std::string& result) {
  printf("%s %s\n", name.c_str(), result.c_str());
}

// One request on a fresh session of its own file, with the case's record.
void requestCase(const tovra::protocol::RecordCase& recordCase) {
  const int fd = openNode();
  const uint64_t id = createOn(fd);
  QosRequest record = tovra::protocol::caseRecord(recordCase, id);
  const int result = ioctl(fd, QOS_IOC_REQUEST, &record);
  row(std::string("request-") + recordCase.name, resultText(result));
  ioctl(fd, QOS_IOC_DELETE, &id);
  close(fd);
}

void openCases() {
  const struct {
    const char* name;
    int flags;
  } cases[] = {
      {"open-rdwr-sync", O_RDWR | O_SYNC}, {"open-rdwr", O_RDWR},
      {"open-rdonly", O_RDONLY},           {"open-wronly", O_WRONLY},
      {"open-accmode-3", O_ACCMODE},
  };
  for (const auto& c : cases) {
    const int fd = openNode(c.flags);
    row(c.name, resultText(fd < 0 ? -1 : 0));
    if (fd >= 0) close(fd);
  }
}

void requestCases() {
  for (const auto& recordCase : tovra::protocol::kRecordCases) {
    requestCase(recordCase);
  }
}

void ownershipCases() {
  const int first = openNode();
  const int second = openNode();
  const uint64_t id = createOn(first);
  QosRequest record = soundRecord(id);
  row("request-foreign-id",
      resultText(ioctl(second, QOS_IOC_REQUEST, &record)));
  uint64_t word = id;
  row("delete-foreign-id", resultText(ioctl(second, QOS_IOC_DELETE, &word)));
  row("request-own-id", resultText(ioctl(first, QOS_IOC_REQUEST, &record)));
  row("delete-own-id", resultText(ioctl(first, QOS_IOC_DELETE, &word)));
  row("delete-twice", resultText(ioctl(first, QOS_IOC_DELETE, &word)));
  row("request-deleted-id", resultText(ioctl(first, QOS_IOC_REQUEST, &record)));
  word = id + 1000;
  row("delete-unknown-id", resultText(ioctl(first, QOS_IOC_DELETE, &word)));

  // An id of a released file is dead for every other file.
  const uint64_t orphan = createOn(second);
  close(second);
  record = soundRecord(orphan);
  row("request-released-files-id",
      resultText(ioctl(first, QOS_IOC_REQUEST, &record)));
  word = orphan;
  row("delete-released-files-id",
      resultText(ioctl(first, QOS_IOC_DELETE, &word)));
  close(first);
}

void pointerCases() {
  const int fd = openNode();
  const uint64_t id = createOn(fd);
  void* const unmapped = reinterpret_cast<void*>(8);
  row("create-bad-pointer", resultText(ioctl(fd, QOS_IOC_CREATE, unmapped)));
  row("request-bad-pointer", resultText(ioctl(fd, QOS_IOC_REQUEST, unmapped)));
  row("delete-bad-pointer", resultText(ioctl(fd, QOS_IOC_DELETE, unmapped)));
  // The record's last bytes fall off the end of its mapping.
  char* const edge = pageBeforeAHole();
  QosRequest record = soundRecord(id);
  std::memcpy(edge - 100, &record, 100);
  row("request-record-over-the-edge",
      resultText(ioctl(fd, QOS_IOC_REQUEST, edge - 100)));

  // A word in a read-only page cannot take an id: EFAULT, and no id lives
  // on (the next id was handed out and taken back). A request's record in
  // a read-only page is only read, so it is accepted.
  void* readOnly = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (readOnly == MAP_FAILED) _exit(1);
  const uint64_t before = createOn(fd);
  ioctl(fd, QOS_IOC_DELETE, &before);
  QosRequest* readOnlyRecord = static_cast<QosRequest*>(readOnly);
  *readOnlyRecord = soundRecord(id);
  mprotect(readOnly, 4096, PROT_READ);
  row("create-into-a-read-only-page",
      resultText(ioctl(fd, QOS_IOC_CREATE, readOnly)));
  uint64_t takenBack = before + 1;
  row("delete-of-the-id-a-read-only-create-lost",
      resultText(ioctl(fd, QOS_IOC_DELETE, &takenBack)));
  row("request-from-a-read-only-page",
      resultText(ioctl(fd, QOS_IOC_REQUEST, readOnly)));
  munmap(readOnly, 4096);

  // Nothing is written back through a request or a delete argument.
  record = soundRecord(id);
  QosRequest sent = record;
  ioctl(fd, QOS_IOC_REQUEST, &sent);
  row("request-accepted-argument",
      std::memcmp(&sent, &record, sizeof(record)) == 0 ? "unchanged"
                                                       : "changed");
  record.cpu_boost = 101;
  sent = record;
  ioctl(fd, QOS_IOC_REQUEST, &sent);
  row("request-refused-argument",
      std::memcmp(&sent, &record, sizeof(record)) == 0 ? "unchanged"
                                                       : "changed");
  uint64_t word = id;
  ioctl(fd, QOS_IOC_DELETE, &word);
  row("delete-argument", word == id ? "unchanged" : "changed");
  close(fd);
}

// The file operations libtovra never uses, where a FUSE node can answer as
// a character device does (docs/emulator.md lists those where it cannot).
void fileCases() {
  const int fd = openNode();
  char byte = 0;
  row("read-on-the-node", resultText(read(fd, &byte, 1) < 0 ? -1 : 0));
  row("write-on-the-node", resultText(write(fd, &byte, 1) < 0 ? -1 : 0));
  row("lseek-on-the-node", resultText(lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0));
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  row("mmap-of-the-node", resultText(mapped == MAP_FAILED ? -1 : 0));
  if (mapped != MAP_FAILED) munmap(mapped, 4096);
  close(fd);
}

// The owner rule: the caller's own threads, an ID that names no thread, and
// a thread of another process, which needs CAP_SYS_NICE (EPERM without).
void ownerCases() {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) _exit(1);
  // The rows so far go out once, not again from the child's copy.
  fflush(stdout);
  const pid_t other = fork();
  if (other == 0) {
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    _exit(read(release[0], &byte, 1) == 1 ? 0 : 1);
  }
  char byte = 0;
  if (other < 0 || read(ready[0], &byte, 1) != 1) _exit(1);
  const int fd = openNode();
  const uint64_t id = createOn(fd);
  const int32_t self = static_cast<int32_t>(gettid());
  const auto send = [&](std::vector<int32_t> tids) {
    QosRequest record = soundRecord(id);
    std::memset(record.threads, 0, sizeof(record.threads));
    std::sort(tids.begin(), tids.end());
    record.thread_count = static_cast<uint16_t>(tids.size());
    for (size_t i = 0; i < tids.size(); ++i) record.threads[i] = tids[i];
    return resultText(ioctl(fd, QOS_IOC_REQUEST, &record));
  };
  row("request-own-thread", send({self}));
  row("request-no-such-thread", send({self, 2147483647}));
  row("request-another-process-thread", send({other}));
  row("request-own-and-another-process-thread", send({self, other}));
  row("request-after-an-owner-refusal", send({self}));
  uint64_t word = id;
  ioctl(fd, QOS_IOC_DELETE, &word);
  close(fd);
  if (write(release[1], &byte, 1) != 1) _exit(1);
  waitpid(other, nullptr, 0);
}

// A file takes sessions up to the cap and no more; another file still can.
void capCases() {
  const int fd = openNode();
  uint64_t id = 0, last = 0;
  long created = 0;
  while (created < tovra::device::kMaxSessionsPerFile &&
         ioctl(fd, QOS_IOC_CREATE, &id) == 0) {
    last = id;
    ++created;
  }
  row("create-up-to-the-cap",
      created == tovra::device::kMaxSessionsPerFile ? "0" : resultText(-1));
  row("create-beyond-the-cap", resultText(ioctl(fd, QOS_IOC_CREATE, &id)));
  const int other = openNode();
  row("create-on-another-file", resultText(ioctl(other, QOS_IOC_CREATE, &id)));
  close(other);
  ioctl(fd, QOS_IOC_DELETE, &last);
  row("create-after-a-delete-at-the-cap",
      resultText(ioctl(fd, QOS_IOC_CREATE, &id)));
  close(fd);
}

void commandCases() {
  const int fd = openNode();
  const uint64_t id = createOn(fd);
  QosRequest record = soundRecord(id);
  uint64_t word = id;
  const struct {
    const char* name;
    unsigned long command;
    void* argument;
  } cases[] = {
      {"command-create-size-4", _IOR('Q', 0, uint32_t), &word},
      {"command-create-as-iowr", _IOWR('Q', 0, uint64_t), &word},
      {"command-request-size-140", _IOC(_IOC_READ | _IOC_WRITE, 'Q', 1, 140),
       &record},
      {"command-request-as-iow", _IOW('Q', 1, QosRequest), &record},
      {"command-delete-size-4", _IOW('Q', 2, uint32_t), &word},
      {"command-delete-as-io", _IO('Q', 2), &word},
      {"command-number-3", _IOW('Q', 3, uint64_t), &word},
      {"command-other-type", _IOR('R', 0, uint64_t), &word},
      {"command-plain-0x5a01", 0x5a01, &word},
  };
  for (const auto& c : cases) {
    row(c.name, resultText(ioctl(fd, c.command, c.argument)));
  }
  row("delete-after-unknown-commands",
      resultText(ioctl(fd, QOS_IOC_DELETE, &word)));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: %s [NODE]\n", argv[0]);
    return 2;
  }
  if (argc == 2) gNode = argv[1];
  const int probe = openNode();
  if (probe < 0) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], gNode, strerror(errno));
    return 1;
  }
  close(probe);
  openCases();
  requestCases();
  ownershipCases();
  pointerCases();
  commandCases();
  fileCases();
  ownerCases();
  capCases();
  return fflush(stdout) == 0 ? 0 : 1;
}
