// SPDX-License-Identifier: Apache-2.0
// How tovra-emu runs COMMAND, without FUSE: each test runs a CommandRunner
// in a child process of its own, since the runner owns the process's
// signal handlers. Children are bounded by alarm() and killed by the test
// past a deadline, so nothing outlives a test.
#include "command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tovra::emu {
namespace {

// The descriptor COMMAND's scripts write to and hold: "ready" lines, and a
// pipe that is closed only once every process holding it has ended.
constexpr int kWatchFd = 9;
constexpr int kNoNamespace = 77;
constexpr int kStartFailed = 200;

class Watch {
 public:
  Watch() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Watch() {
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // In the child: the write end as kWatchFd, inherited by COMMAND.
  void giveToCommand() const { dup2(fds_[1], kWatchFd); }
  // In the test, once the child runs: only COMMAND's processes hold it.
  void closeWriteEnd() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // The next line, or "" when the pipe closed or nothing came in time.
  std::string readLine(int timeoutMs = 20000) {
    std::string line;
    char c;
    while (waitReadable(timeoutMs) && read(fds_[0], &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Whether every holder of the write end ended in time.
  bool closedWithin(int timeoutMs) {
    char buffer[64];
    while (waitReadable(timeoutMs)) {
      if (read(fds_[0], buffer, sizeof(buffer)) == 0) return true;
    }
    return false;
  }

 private:
  bool waitReadable(int timeoutMs) {
    pollfd readable = {fds_[0], POLLIN, 0};
    return poll(&readable, 1, timeoutMs) == 1;
  }
  int fds_[2] = {-1, -1};
};

// A child that runs `body` and exits with what it returns, within 30 s of
// its own, in a process group of its own. Whatever is left of the group
// (COMMAND's processes, were the runner to leave any) is killed when the
// test ends.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    fflush(nullptr);
    mPid = fork();
    if (mPid == 0) {
      setpgid(0, 0);
      alarm(30);
      _exit(body());
    }
    if (mPid > 0) setpgid(mPid, mPid);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (mPid <= 0) return;
    kill(-mPid, SIGKILL);
    if (!mReaped) waitpid(mPid, nullptr, 0);
  }
  pid_t pid() const { return mPid; }

  // The exit status (128 + N when killed by signal N); -1 when the child
  // had not ended after 60 s and was killed.
  int finish() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mReaped = false;
};

// What the emulator does with COMMAND: prepare, start, wait.
int runCommand(const std::vector<std::string>& command, CommandRunner* runner) {
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  runner->prepare(argv.data());
  if (!runner->start().empty()) return kStartFailed;
  return runner->wait();
}

int runShell(const std::string& script, bool needNamespace = false) {
  CommandRunner runner;
  const int status = runCommand({"sh", "-c", script}, &runner);
  if (needNamespace && !runner.inOwnPidNamespace()) return kNoNamespace;
  return status;
}

// Whether COMMAND gets a PID namespace here (root, or user namespaces, and
// a kernel that allows a /proc of its own).
bool pidNamespaceHere() {
  Child child([] { return runShell("true", true); });
  return child.finish() == 0;
}

struct StatusCase {
  const char* name;
  std::vector<std::string> command;
  int status;
};

class CommandStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(CommandStatusTest, IsWhatTheEmulatorExitsWith) {
  const std::vector<std::string> command = GetParam().command;
  Child child([&] {
    CommandRunner runner;
    return runCommand(command, &runner);
  });
  EXPECT_EQ(child.finish(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandStatusTest,
    testing::Values(StatusCase{"Success", {"true"}, 0},
                    StatusCase{"ItsOwnStatus", {"sh", "-c", "exit 3"}, 3},
                    StatusCase{
                        "KilledBySignal", {"sh", "-c", "kill -TERM $$"}, 143},
                    StatusCase{"NotFound", {"/no/such/tool"}, 127},
                    StatusCase{"NotExecutable", {"/dev/null"}, 126}),
    [](const testing::TestParamInfo<StatusCase>& info) {
      return info.param.name;
    });

TEST(CommandRunnerTest, CommandHasItsOwnPidNamespaceAndProc) {
  // A pid of the namespace's (the init is 1; a sanitizer's thread in the
  // init may take 2), and a /proc that shows only the namespace.
  Child child([] {
    return runShell(
        "[ $$ -le 4 ] && [ -r /proc/$$/status ] && "
        "[ $(ls -d /proc/[0-9]* | wc -l) -le 8 ]",
        true);
  });
  const int status = child.finish();
  if (status == kNoNamespace) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(status, 0);
}

struct EndingCase {
  const char* name;
  const char* script;  // leaves a process behind that holds the watch
  bool killRunner;     // SIGKILL the emulator's process once "ready"
};

class DescendantsTest : public testing::TestWithParam<EndingCase> {};

TEST_P(DescendantsTest, DieWithTheEmulator) {
  if (!pidNamespaceHere()) GTEST_SKIP() << "no PID namespace here";
  Watch watch;
  const std::string script = GetParam().script;
  Child child([&] {
    watch.giveToCommand();
    return runShell(script, true);
  });
  watch.closeWriteEnd();
  if (GetParam().killRunner) {
    ASSERT_EQ(watch.readLine(), "ready");
    kill(child.pid(), SIGKILL);
  }
  const int status = child.finish();
  if (status == kNoNamespace) GTEST_SKIP() << "no PID namespace here";
  EXPECT_TRUE(watch.closedWithin(10000))
      << "a process COMMAND started outlived the emulator";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescendantsTest,
    testing::Values(EndingCase{"WhenItExits", "sleep 600 & exit 0", false},
                    EndingCase{"WhenItIsKilled",
                               "sh -c 'sleep 600' & echo ready >&9; wait",
                               true}),
    [](const testing::TestParamInfo<EndingCase>& info) {
      return info.param.name;
    });

TEST(CommandRunnerTest, ForwardsSignalsToCommand) {
  Watch watch;
  Child child([&] {
    watch.giveToCommand();
    return runShell(
        "trap 'exit 7' TERM; echo ready >&9; "
        "while :; do sleep 0.05; done");
  });
  watch.closeWriteEnd();
  ASSERT_EQ(watch.readLine(), "ready");
  kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.finish(), 7);
}

TEST(CommandRunnerTest, SignalsIgnoredAtStartStayIgnored) {
  // As nohup leaves it: COMMAND survives its own SIGHUP, and so does the
  // emulator's process, which passes nothing on.
  Watch watch;
  Child child([&] {
    signal(SIGHUP, SIG_IGN);
    watch.giveToCommand();
    return runShell("kill -HUP $$; echo ready >&9; sleep 0.3; exit 5");
  });
  watch.closeWriteEnd();
  ASSERT_EQ(watch.readLine(), "ready");
  kill(child.pid(), SIGHUP);
  EXPECT_EQ(child.finish(), 5);
}

TEST(CommandRunnerTest, CommandGetsTheSigpipeTheEmulatorWasGiven) {
  struct {
    bool ignoredAtStart;
    int status;
  } const cases[] = {{false, 128 + SIGPIPE}, {true, 4}};
  for (const auto& sigpipe : cases) {
    Child child([&] {
      if (sigpipe.ignoredAtStart) signal(SIGPIPE, SIG_IGN);
      CommandRunner runner;
      // The emulator ignores it for its own outputs.
      signal(SIGPIPE, SIG_IGN);
      return runCommand({"sh", "-c", "kill -PIPE $$; exit 4"}, &runner);
    });
    EXPECT_EQ(child.finish(), sigpipe.status)
        << "SIGPIPE ignored at start: " << sigpipe.ignoredAtStart;
  }
}

TEST(CommandRunnerTest, SignalAfterCommandEndedStopsTheWait) {
  Child child([] {
    CommandRunner runner;
    if (runCommand({"true"}, &runner) != 0) return 1;
    if (runner.stopRequested()->load()) return 2;
    raise(SIGTERM);  // handled: the emulator stops waiting, it does not die
    return runner.stopRequested()->load() ? 0 : 3;
  });
  EXPECT_EQ(child.finish(), 0);
}

// Detaches, in the caller's own mount namespace, every proc mount but the
// one at /proc: the kernel lets a user namespace mount a new /proc whenever
// some proc mount of the namespace is fully visible, wherever it is (a
// chroot's, say), so none may be left but the one the test covers.
bool onlyOneProcMount() {
  FILE* mounts = fopen("/proc/self/mounts", "re");
  if (mounts == nullptr) return false;
  std::vector<std::string> others;
  char device[4096], where[4096], type[256];
  while (fscanf(mounts, "%4095s %4095s %255s %*[^\n]", device, where, type) ==
         3) {
    if (std::string(type) == "proc" && std::string(where) != "/proc")
      others.push_back(where);
  }
  fclose(mounts);
  // Deepest first, so that one inside another goes before it.
  for (auto other = others.rbegin(); other != others.rend(); ++other) {
    if (umount2(other->c_str(), MNT_DETACH) != 0) return false;
  }
  return true;
}

// Whether this user namespace may mount a /proc of a PID namespace of its
// own, tried in a child as the command runner would.
bool newProcAllowed() {
  Child probe([] {
    if (unshare(CLONE_NEWPID) != 0) return 2;
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      _exit(unshare(CLONE_NEWNS) == 0 &&
                    mount("proc", "/proc", "proc", 0, nullptr) == 0
                ? 0
                : 1);
    }
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild)
      return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  });
  return probe.finish() == 0;
}

constexpr int kProcStillAllowed = 78;

TEST(CommandRunnerTest, WithoutAProcOfItsOwnCommandStillRuns) {
  // A user namespace in which the only proc mount has a mount over part of
  // it: the kernel refuses a new /proc there, as in a container that masks
  // /proc. The condition is built in a mount namespace of the test's own.
  int messages[2];
  ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
  Child child([&] {
    dup2(messages[1], STDERR_FILENO);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !onlyOneProcMount() ||
        mount("none", "/proc/sys", "tmpfs", 0, nullptr) != 0 ||
        unshare(CLONE_NEWUSER) != 0) {
      return kNoNamespace;
    }
    const int map = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
    const bool mapped = map >= 0 && write(map, "0 0 1", 5) == 5;
    if (map >= 0) close(map);
    if (!mapped) return kNoNamespace;
    if (newProcAllowed()) return kProcStillAllowed;
    return runShell("exit 6");
  });
  close(messages[1]);
  const int status = child.finish();
  if (status == kNoNamespace) GTEST_SKIP() << "needs root and user namespaces";
  if (status == kProcStillAllowed) {
    GTEST_SKIP() << "this kernel lets the user namespace mount a /proc even "
                    "with the only proc mount covered";
  }
  std::string text;
  char buffer[4096];
  ssize_t length;
  while (text.size() < 65536 &&
         (length = read(messages[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(length));
  }
  close(messages[0]);
  EXPECT_EQ(status, 6);
  EXPECT_NE(text.find("tovra-emu: COMMAND runs without a PID namespace of its "
                      "own (cannot mount a /proc of its own: Operation not "
                      "permitted): a process it starts and leaves running "
                      "is not ended with it, and outlives the emulator, "
                      "however the emulator ends"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tovra::emu
