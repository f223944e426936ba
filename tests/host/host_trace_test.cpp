// SPDX-License-Identifier: Apache-2.0
// The host stand-in for libcutils' trace calls, called directly. It reads
// TOVRA_TRACE_MARKER once per process, so every case runs in a child of its
// own, which an alarm ends should the stand-in block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
uint64_t atrace_get_enabled_tags();
void atrace_begin_body(const char* name);
void atrace_end_body();
void atrace_int_body(const char* name, int32_t value);
}

namespace {

// Runs `body` in a child with TOVRA_TRACE_MARKER set to `marker` (unset when
// empty); returns its exit status, or 128 + the signal that ended it.
int inChild(const std::string& marker, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // a blocked write ends the child, not the test run
    if (marker.empty()) {
      unsetenv("TOVRA_TRACE_MARKER");
    } else {
      setenv("TOVRA_TRACE_MARKER", marker.c_str(), 1);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string contentsOf(const std::string& path) {
  std::ifstream stream(path);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

class HostTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mFolder = pattern;
  }
  void TearDown() override {
    (void)system(("rm -rf '" + mFolder + "'").c_str());
  }
  std::string path(const char* name) const { return mFolder + "/" + name; }

  std::string mFolder;
};

// Nothing is written anywhere, descriptor 0 included.
TEST_F(HostTraceTest, WithoutAMarkerEverythingIsOffAndNothingIsWritten) {
  const std::string zero = path("zero");
  EXPECT_EQ(inChild("",
                    [&] {
                      const int fd = open(zero.c_str(), O_CREAT | O_RDWR, 0600);
                      if (fd < 0 || dup2(fd, 0) != 0) return 2;
                      if (atrace_get_enabled_tags() != 0) return 1;
                      atrace_begin_body("x");
                      atrace_end_body();
                      atrace_int_body("y", 3);
                      return 0;
                    }),
            0);
  EXPECT_EQ(contentsOf(zero), "");
}

TEST_F(HostTraceTest, ARegularFileGetsOneLinePerRecord) {
  const std::string marker = path("marker");
  ASSERT_EQ(inChild(marker,
                    [&] {
                      close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                      if (atrace_get_enabled_tags() != ~uint64_t{0}) return 1;
                      atrace_begin_body("tovra request");
                      atrace_end_body();
                      atrace_int_body("tovra 1 cpu_boost", 90);
                      return 0;
                    }),
            0);
  // The child's pid is in every line; compare the rest.
  std::string text = contentsOf(marker);
  std::istringstream lines(text);
  std::string b, e, c;
  std::getline(lines, b);
  std::getline(lines, e);
  std::getline(lines, c);
  EXPECT_EQ(b.substr(0, 2), "B|");
  EXPECT_EQ(b.substr(b.rfind('|')), "|tovra request");
  EXPECT_EQ(e.substr(0, 2), "E|");
  EXPECT_EQ(c.substr(c.find('|', 2)), "|tovra 1 cpu_boost|90");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// The child's stderr and stdout, each in a file, for the cases that read
// them: a marker that cannot be used says so in one line on stderr, and
// nothing ever goes to stdout.
struct Streams {
  std::string out, err;
};

// Each file is created afresh in FOLDER, never through a link planted there.
Streams streamsOf(const std::string& folder, const std::string& marker,
                  const std::function<int()>& body, int* status) {
  const std::string out = folder + "/stdout", err = folder + "/stderr";
  *status = inChild(marker, [&] {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int outFd = open(out.c_str(), flags, 0600);
    const int errFd = open(err.c_str(), flags, 0600);
    if (outFd < 0 || errFd < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(errFd, STDERR_FILENO) < 0)
      return 2;
    const int result = body();
    fflush(stdout);
    fflush(stderr);
    return result;
  });
  Streams streams{contentsOf(out), contentsOf(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return streams;
}

// Every way a marker cannot be used: one line that says which and why,
// every tag off, and no record anywhere, stdout included.
TEST_F(HostTraceTest, AnUnusableMarkerGivesOneLineAndNoRecord) {
  const std::string fifo = path("fifo"), readOnly = path("read-only");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  close(open(readOnly.c_str(), O_CREAT | O_WRONLY, 0400));
  struct Case {
    std::string marker;
    std::string line;
  };
  ASSERT_EQ(mkdir(path("streams").c_str(), 0700), 0);
  std::vector<Case> cases = {
      {path("missing"),
       "tovra trace: cannot open TOVRA_TRACE_MARKER=" + path("missing") +
           ": No such file or directory; tracing stays off\n"},
      {mFolder, "tovra trace: cannot open TOVRA_TRACE_MARKER=" + mFolder +
                    ": Is a directory; tracing stays off\n"},
  };
  // Root may write any file; the read-only one is refused only to others.
  if (geteuid() != 0) {
    cases.push_back(
        {readOnly, "tovra trace: cannot open TOVRA_TRACE_MARKER=" + readOnly +
                       ": Permission denied; tracing stays off\n"});
  }
  for (const Case& c : cases) {
    int status = 0;
    const Streams streams = streamsOf(
        path("streams"), c.marker,
        [] {
          if (atrace_get_enabled_tags() != 0) return 1;
          atrace_begin_body("x");
          atrace_end_body();
          atrace_int_body("y", 3);
          return 0;
        },
        &status);
    EXPECT_EQ(status, 0) << c.marker;
    EXPECT_EQ(streams.err, c.line);
    EXPECT_EQ(streams.out, "") << c.marker;
  }
  // A FIFO with a reader opens, and is refused for what it is.
  int status = 0;
  const Streams streams = streamsOf(
      path("streams"), fifo,
      [&] {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0) return 2;
        return atrace_get_enabled_tags() == 0 ? 0 : 1;
      },
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(streams.err, "tovra trace: TOVRA_TRACE_MARKER=" + fifo +
                             " is neither a character device nor a regular "
                             "file; tracing stays off\n");
}

// Every record carries the writer's pid in decimal, as the platform's do.
TEST_F(HostTraceTest, EveryRecordCarriesThePidInDecimal) {
  const std::string marker = path("marker"), pidFile = path("pid");
  ASSERT_EQ(inChild(marker,
                    [&] {
                      close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                      std::ofstream(pidFile) << getpid();
                      if (atrace_get_enabled_tags() == 0) return 1;
                      atrace_begin_body("b");
                      atrace_end_body();
                      atrace_int_body("c", 1);
                      return 0;
                    }),
            0);
  const std::string pid = contentsOf(pidFile);
  EXPECT_EQ(contentsOf(marker),
            "B|" + pid + "|b\nE|" + pid + "\nC|" + pid + "|c|1\n");
}

// A FIFO could block the caller (no reader) or raise SIGPIPE (a reader that
// left): it is refused with one line, and tracing stays off.
TEST_F(HostTraceTest, AFifoIsRefusedAndBlocksNothing) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(inChild(fifo,
                    [] {
                      if (atrace_get_enabled_tags() != 0) return 1;
                      atrace_begin_body("x");
                      return 0;
                    }),
            0);
}

// The descriptors of this process open on `path`, lowest first.
std::vector<int> descriptorsOn(const std::string& path) {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length > 0 &&
        std::string(target, static_cast<size_t>(length)) == path) {
      found.push_back(fd);
    }
  }
  return found;
}

// The number the stand-in holds the marker under, once it opened it; -1
// when it did not. Found, not assumed: a test runner may leave descriptors
// of its own open in the child.
int markerNumber(const std::string& marker) {
  if (atrace_get_enabled_tags() == 0) return -1;
  const std::vector<int> fds = descriptorsOn(marker);
  return fds.size() == 1 ? fds[0] : -1;
}

// Puts a descriptor open on `path` (created if need be) under `number`.
bool openUnder(const std::string& path, int number) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return false;
  if (fd == number) return true;
  const bool moved = dup2(fd, number) == number;
  close(fd);
  return moved;
}

off_t sizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The process closed the marker's descriptor and opened a file of its own
// under the same number: the stand-in must not write into it, nor into
// descriptor 0.
TEST_F(HostTraceTest, AReusedDescriptorIsNotWrittenTo) {
  const std::string marker = path("marker");
  const std::string own = path("own");
  const std::string zero = path("zero");
  ASSERT_EQ(inChild(marker,
                    [&] {
                      close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                      const int number = markerNumber(marker);
                      if (number < 0) return 1;
                      close(number);
                      if (!openUnder(own, number)) return 2;
                      if (!openUnder(zero, 0)) return 3;
                      atrace_begin_body("must not appear");
                      atrace_end_body();
                      return 0;
                    }),
            0);
  EXPECT_EQ(contentsOf(own), "");
  EXPECT_EQ(contentsOf(zero), "");
}

// Once the marker's descriptor is found to be something else (another file
// under its number, or nothing), the stand-in forgets it for good: neither
// descriptor 0, 1 or 2 (which the process's own files hold) gets that
// record, nor does the marker itself when it is opened again, under its
// old number and under 0, for the next records.
TEST_F(HostTraceTest, AMarkerFoundGoneIsForgottenForGood) {
  const std::string marker = path("marker"), own = path("own");
  const std::vector<std::string> standard = {path("0"), path("1"), path("2")};
  // Made before the marker, so that its inode number is the lower one.
  close(open(own.c_str(), O_CREAT | O_WRONLY, 0600));
  for (const bool anotherFileTookIt : {true, false}) {
    SCOPED_TRACE(anotherFileTookIt ? "another file under its number"
                                   : "nothing under its number");
    ASSERT_EQ(inChild(marker,
                      [&] {
                        close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                        const int number = markerNumber(marker);
                        if (number < 3) return 1;
                        for (int fd = 0; fd < 3; ++fd) {
                          if (!openUnder(standard[fd], fd)) return 2;
                        }
                        close(number);
                        if (anotherFileTookIt && !openUnder(own, number))
                          return 3;
                        atrace_begin_body("must not appear");
                        for (int fd = 0; fd < 3; ++fd) {
                          if (sizeOf(standard[fd]) != 0) return 10 + fd;
                        }
                        // The marker again, under its number and under 0.
                        if (!openUnder(marker, number) || !openUnder(marker, 0))
                          return 4;
                        atrace_end_body();
                        atrace_int_body("must not appear either", 1);
                        return 0;
                      }),
              0);
    EXPECT_EQ(contentsOf(marker), "");
    EXPECT_EQ(contentsOf(own), "");
    for (const std::string& file : standard) EXPECT_EQ(contentsOf(file), "");
  }
}

// Another file under the marker's number is told apart by its device and
// its inode, whichever way each differs. Three fresh tmpfs mounts, each
// holding files a, b and c made in that order, give the fixture: the
// marker is b on the middle device, and the intruder is a or c beside it
// (a lower or higher inode), or b on the lower or higher device (the same
// inode number elsewhere). Needs root for its mounts.
TEST_F(HostTraceTest, AnotherFileIsToldApartByDeviceAndInode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for its mounts";
  struct Case {
    const char* name;
    int device;  // 0, 1, 2: lower, the marker's, higher
    const char* file;
    bool sameInode;
  };
  const Case cases[] = {
      {"same device, lower inode", 1, "a", false},
      {"same device, higher inode", 1, "c", false},
      {"lower device, same inode", 0, "b", true},
      {"higher device, same inode", 2, "b", true},
  };
  std::vector<std::string> mounts;
  for (const char* name : {"m0", "m1", "m2"}) {
    ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
    mounts.push_back(path(name));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child's exit status names what went wrong.
    const int status = inChild("", [&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 70;
      }
      std::vector<std::pair<dev_t, std::string>> devices;
      for (const std::string& folder : mounts) {
        struct stat info {};
        if (mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0 ||
            stat(folder.c_str(), &info) != 0) {
          return 70;
        }
        for (const char* file : {"/a", "/b", "/c"})
          close(open((folder + file).c_str(), O_CREAT | O_WRONLY, 0600));
        devices.emplace_back(info.st_dev, folder);
      }
      std::sort(devices.begin(), devices.end());
      const std::string marker = devices[1].second + "/b";
      const std::string intruder =
          devices[static_cast<size_t>(c.device)].second + "/" + c.file;
      struct stat markerInfo {
      }, intruderInfo{};
      stat(marker.c_str(), &markerInfo);
      stat(intruder.c_str(), &intruderInfo);
      if ((markerInfo.st_ino == intruderInfo.st_ino) != c.sameInode) return 71;
      setenv("TOVRA_TRACE_MARKER", marker.c_str(), 1);
      const int number = markerNumber(marker);
      if (number < 0) return 1;
      if (!openUnder(intruder, number)) return 2;
      atrace_begin_body("must not appear");
      if (sizeOf(intruder) != 0) return 3;
      if (sizeOf(marker) != 0) return 4;
      return 0;
    });
    if (status == 70) GTEST_SKIP() << "no private tmpfs mounts here";
    if (status == 71) GTEST_SKIP() << "tmpfs here numbers inodes across mounts";
    EXPECT_EQ(status, 0) << "1: no marker, 2: no intruder, 3: the intruder "
                            "was written, 4: the marker was";
  }
}

// Descriptor 0 is a descriptor like any other.
TEST_F(HostTraceTest, AMarkerOnDescriptorZeroIsUsed) {
  const std::string marker = path("marker");
  ASSERT_EQ(inChild(marker,
                    [&] {
                      close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                      close(0);
                      if (atrace_get_enabled_tags() == 0) return 1;
                      atrace_end_body();
                      return 0;
                    }),
            0);
  EXPECT_EQ(contentsOf(marker).substr(0, 2), "E|");
}

// Eight threads ask at once, and then a thousand times more: the marker is
// opened once, by the first, and the answer is the same for all.
TEST_F(HostTraceTest, TheMarkerIsOpenedOnceWhoeverAsksFirst) {
  const std::string marker = path("marker");
  ASSERT_EQ(inChild(marker,
                    [&] {
                      close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                      std::atomic<bool> go{false};
                      std::atomic<int> on{0};
                      std::vector<std::thread> threads;
                      for (int i = 0; i < 8; ++i) {
                        threads.emplace_back([&] {
                          while (!go) {
                          }
                          on += atrace_get_enabled_tags() == ~uint64_t{0};
                        });
                      }
                      go = true;
                      for (std::thread& thread : threads) thread.join();
                      if (on != 8) return 1;
                      for (int i = 0; i < 1000; ++i)
                        (void)atrace_get_enabled_tags();
                      return descriptorsOn(marker).size() == 1 ? 0 : 2;
                    }),
            0);
}

// A record longer than the line is cut: with its newline it is at most
// 1023 bytes, the buffer's end never written and no NUL in the file.
TEST_F(HostTraceTest, ALongNameIsCutToTheLine) {
  for (const size_t recordLength : {1021u, 1022u, 1023u, 1024u, 1025u, 1100u}) {
    const std::string marker = path("marker");
    unlink(marker.c_str());
    ASSERT_EQ(inChild(marker,
                      [&] {
                        close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
                        if (atrace_get_enabled_tags() == 0) return 1;
                        // "B|pid|" and then the name.
                        const size_t prefix =
                            3 + std::to_string(getpid()).size();
                        const std::string name(recordLength - prefix, 'n');
                        atrace_begin_body(name.c_str());
                        return 0;
                      }),
              0);
    const std::string text = contentsOf(marker);
    EXPECT_EQ(text.size(), std::min<size_t>(recordLength, 1022) + 1)
        << recordLength;
    // The record's own first bytes, cut exactly there.
    const size_t kept = std::min<size_t>(recordLength, 1022);
    EXPECT_EQ(text.substr(0, 2), "B|") << recordLength;
    EXPECT_EQ(text.find_first_not_of('n', text.rfind('|') + 1), kept)
        << recordLength;
    EXPECT_EQ(text.back(), '\n') << recordLength;
    EXPECT_EQ(text.find('\0'), std::string::npos) << recordLength;
  }
}

// A marker that is neither a character device nor a regular file (a FIFO
// with a reader) is closed again, also when it got descriptor 0.
TEST_F(HostTraceTest, ARefusedMarkerIsClosed) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool onDescriptorZero : {false, true}) {
    EXPECT_EQ(inChild(fifo,
                      [&] {
                        const int reader =
                            open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                        if (reader < 0) return 2;
                        if (onDescriptorZero) close(0);
                        if (atrace_get_enabled_tags() != 0) return 1;
                        return descriptorsOn(fifo).size() == 1 ? 0 : 3;
                      }),
              0)
        << (onDescriptorZero ? "on descriptor 0" : "on a later descriptor");
  }
}

}  // namespace

namespace {

// The bound every test executable carries: a test that writes without end
// meets EFBIG at 64 MiB, in a file as in GoogleTest's captured output.
TEST(BoundedOutputTest, AFileStopsAt64MiB) {
  char path[] = "/tmp/tovra-bound-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::string block(1 << 20, 'b');
  int error = 0;
  size_t written = 0;
  for (int i = 0; i < 80 && error == 0; ++i) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) error = errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  close(fd);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(written, size_t{64} << 20);
}

}  // namespace
