// SPDX-License-Identifier: Apache-2.0
#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovra::emu {
namespace {

// The signals passed on to COMMAND, unless they were ignored at start.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the init and COMMAND's child tell the emulator, one record per
// write: records are smaller than PIPE_BUF, so none is ever split.
struct Report {
  enum Kind : int32_t { kReady = 1, kSetupFailed, kExecFailed, kExited };
  int32_t kind;
  int32_t step;   // kSetupFailed: which SetupStep
  int32_t value;  // an errno, or kExited's wait status
};

enum SetupStep : int32_t {
  kInitStep = 0,
  kNamespaceStep = 1,
  kMountNamespaceStep,
  kPrivateMountsStep,
  kProcStep,
  kSignalfdStep,
};

const char* describeStep(int32_t step) {
  switch (step) {
    case kInitStep:
      return "cannot start its init";
    case kNamespaceStep:
      return "cannot create a PID namespace";
    case kMountNamespaceStep:
      return "cannot create a mount namespace for its /proc";
    case kPrivateMountsStep:
      return "neither / nor /proc can be made private";
    case kProcStep:
      return "cannot mount a /proc of its own";
    default:
      return "cannot watch its children";
  }
}

bool gIgnoredAtStart[NSIG] = {};
sigset_t gMaskAtStart;
bool gRunnerExists = false;

// Where COMMAND is, for the signal handler, in one word so that a signal
// taken by any thread at any moment is never lost: its low bits are the
// phase, the rest the forwarded signals that came while COMMAND was being
// started, passed on as soon as it runs.
enum Phase : uint32_t { kBeforeStart = 0, kStarting, kRunning, kEnded };
constexpr uint32_t kPhaseBits = 3;
constexpr uint32_t pendingBit(int signal) { return 1u << (signal + 2); }
std::atomic<uint32_t> gState{kBeforeStart};

// Read by the signal handler: lock-free atomics only.
std::atomic<int> gControlFd{-1};
std::atomic<int> gChildPidfd{-1};
std::atomic<pid_t> gChild{-1};
std::atomic<bool> gStopWaiting{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Passes a signal on to COMMAND, which runs. Async-signal-safe.
void passOn(int signal) {
  const int control = gControlFd.load();
  const int pidfd = gChildPidfd.load();
  const pid_t child = gChild.load();
  if (control >= 0) {
    const auto number = static_cast<unsigned char>(signal);
    (void)!write(control, &number, 1);
  } else if (pidfd >= 0) {
    // Through the pidfd: a pid number could already name another process.
    (void)syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
  } else if (child > 0) {
    (void)kill(child, signal);
  }
}

// COMMAND has a process group of its own, which has the terminal when the
// emulator had it: a terminal's Ctrl-C reaches COMMAND itself, not the
// emulator, so whatever comes here was meant for the emulator and is passed
// on exactly once.
void forwardSignal(int signal, siginfo_t*, void*) {
  const int savedErrno = errno;
  uint32_t state = gState.load();
  for (;;) {
    const uint32_t phase = state & kPhaseBits;
    if (phase == kRunning) {
      passOn(signal);
      break;
    }
    if (phase == kEnded) {
      // COMMAND has ended: whatever the emulator waits for now, it stops.
      gStopWaiting.store(true);
      break;
    }
    // Starting: kept until COMMAND runs.
    if (gState.compare_exchange_weak(state, state | pendingBit(signal))) break;
  }
  errno = savedErrno;
}

// COMMAND runs: the signals that came while it was being started go to it.
void nowRunning() {
  const uint32_t state = gState.exchange(kRunning);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if ((state & pendingBit(signal)) != 0) passOn(signal);
  }
}

void sendReport(int fd, const Report& report) {
  while (write(fd, &report, sizeof(report)) < 0 && errno == EINTR) {
  }
}

// 1 for a whole record, 0 at the end, -1 on an error.
int receiveReport(int fd, Report* report) {
  ssize_t length;
  while ((length = read(fd, report, sizeof(*report))) < 0 && errno == EINTR) {
  }
  if (length == static_cast<ssize_t>(sizeof(*report))) return 1;
  return length == 0 ? 0 : -1;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

sigset_t forwardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kForwardedSignals) {
    if (!gIgnoredAtStart[signal]) sigaddset(&set, signal);
  }
  return set;
}

// COMMAND's process before exec. It may be the child of a process with
// threads, so only async-signal-safe calls. A failed exec is reported.
[[noreturn]] void execCommand(char* const* argv, pid_t parent, int reports) {
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (const int signal : kForwardedSignals) {
    if (!gIgnoredAtStart[signal]) sigaction(signal, &defaults, nullptr);
  }
  // The emulator ignores SIGPIPE for its own outputs; COMMAND gets what the
  // emulator was given.
  if (!gIgnoredAtStart[SIGPIPE]) sigaction(SIGPIPE, &defaults, nullptr);
  // The keeper ignores the terminal's quit; COMMAND gets what it was given.
  if (!gIgnoredAtStart[SIGQUIT]) sigaction(SIGQUIT, &defaults, nullptr);
  sigaction(SIGCHLD, &defaults, nullptr);
  pthread_sigmask(SIG_SETMASK, &gMaskAtStart, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent is already gone
  // glibc's execvp searches PATH in a stack buffer, without malloc.
  execvp(argv[0], argv);
  const int error = errno;
  sendReport(reports, {Report::kExecFailed, 0, error});
  _exit(error == ENOENT ? 127 : 126);
}

// Pid 1 of COMMAND's namespace. It waits for the emulator's go, mounts the
// namespace's /proc in a mount namespace of its own (which has the node,
// mounted before the go), starts COMMAND, passes the signal numbers the
// emulator sends on to it, and reaps every process of the namespace. It
// never leaves on its own while the emulator runs: when it ends, the kernel
// kills everything in the namespace.
[[noreturn]] void runInit(char* const* argv, int control, int reports) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  unsigned char go = 0;
  ssize_t length;
  while ((length = read(control, &go, 1)) < 0 && errno == EINTR) {
  }
  if (length != 1) _exit(0);  // the emulator gave up, or is gone
  const auto fail = [reports](int32_t step) {
    sendReport(reports, {Report::kSetupFailed, step, errno});
    _exit(0);
  };
  if (unshare(CLONE_NEWNS) != 0) fail(kMountNamespaceStep);
  // The new /proc must not propagate to the emulator's namespace, or past
  // it when "/" is no mount point (a chroot).
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
      mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail(kPrivateMountsStep);
  }
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    fail(kProcStep);
  }
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnded, nullptr);
  const int childSignals = signalfd(-1, &childEnded, SFD_CLOEXEC);
  if (childSignals < 0) fail(kSignalfdStep);
  sendReport(reports, {Report::kReady, 0, 0});

  // COMMAND starts with the init's ignored signals until execCommand resets
  // them; blocked meanwhile, a signal passed on at once stays pending
  // instead of being discarded.
  const sigset_t passedOn = forwardedSignals();
  sigprocmask(SIG_BLOCK, &passedOn, nullptr);
  const pid_t self = getpid();
  const pid_t command = fork();
  if (command == 0) execCommand(argv, self, reports);
  bool commandRunning = command > 0;
  if (!commandRunning) {
    sendReport(reports, {Report::kExecFailed, 0, errno});
    sendReport(reports, {Report::kExited, 0, W_EXITCODE(126, 0)});
  }
  pollfd watched[] = {{control, POLLIN, 0}, {childSignals, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0) {
      unsigned char signals[64];
      length = read(control, signals, sizeof(signals));
      if (length == 0) _exit(0);  // the emulator is gone
      for (ssize_t i = 0; commandRunning && i < length; ++i) {
        kill(command, signals[i]);
      }
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo info;
      (void)!read(childSignals, &info, sizeof(info));
      int status = 0;
      pid_t ended;
      while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == command) {
          commandRunning = false;
          sendReport(reports, {Report::kExited, 0, status});
        }
      }
    }
  }
}

// Between the emulator and the init: a process outside the namespace whose
// only child is the init. It dies with the emulator, and the init with it.
[[noreturn]] void runKeeper(char* const* argv, pid_t emulator, int control,
                            int reports) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != emulator) _exit(0);
  // COMMAND's process group, which the init and COMMAND inherit: signals to
  // the emulator's group (timeout's, a script's kill 0) do not reach them.
  setpgid(0, 0);
  // The terminal's signals reach this group when it has the terminal; the
  // keeper and the init must live on, COMMAND resets them in execCommand.
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    ::signal(signal, SIG_IGN);
  }
  if (unshare(CLONE_NEWPID) != 0) {
    const int error = errno;
    // Read the go first, so that the emulator learns why at start().
    unsigned char go;
    while (read(control, &go, 1) < 0 && errno == EINTR) {
    }
    sendReport(reports, {Report::kSetupFailed, kNamespaceStep, error});
    _exit(0);
  }
  const pid_t init = fork();
  if (init == 0) runInit(argv, control, reports);
  if (init < 0) {
    // Under a small RLIMIT_NPROC, say so with the real reason.
    const int error = errno;
    unsigned char go;
    while (read(control, &go, 1) < 0 && errno == EINTR) {
    }
    sendReport(reports, {Report::kSetupFailed, kInitStep, error});
    _exit(0);
  }
  close(control);
  close(reports);
  int status;
  while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

CommandRunner::CommandRunner() {
  if (gRunnerExists) abort();
  gRunnerExists = true;
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    gIgnoredAtStart[signal] = current.sa_handler == SIG_IGN;
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &gMaskAtStart);
}

void CommandRunner::prepare(char* const* argv) {
  argv_ = argv;
  int control[2];
  int reports[2];
  if (pipe2(control, O_CLOEXEC) != 0) return;
  if (pipe2(reports, O_CLOEXEC) != 0) {
    close(control[0]);
    close(control[1]);
    return;
  }
  const pid_t emulator = getpid();
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(control[1]);
    close(reports[0]);
    runKeeper(argv, emulator, control[0], reports[1]);
  }
  close(control[0]);
  close(reports[1]);
  if (keeper < 0) {
    close(control[1]);
    close(reports[0]);
    return;
  }
  // The signal handler must never block on a full pipe.
  fcntl(control[1], F_SETFL, O_NONBLOCK);
  setpgid(keeper, keeper);  // either side first: no race
  keeper_ = keeper;
  controlFd_ = control[1];
  reportsFd_ = reports[0];
}

std::string CommandRunner::start() {
  // From here a forwarded signal, whichever thread takes it, is kept until
  // COMMAND runs; before, its default disposition ends the emulator.
  gState.store(kStarting);
  struct sigaction forward = {};
  forward.sa_sigaction = forwardSignal;
  // No SA_RESTART: every wait here retries on EINTR itself, and a sanitizer
  // that runs handlers late runs them only when a call returns.
  forward.sa_flags = SA_SIGINFO;
  for (const int signal : kForwardedSignals) {
    if (!gIgnoredAtStart[signal]) sigaction(signal, &forward, nullptr);
  }
  // A signal that comes before COMMAND is known waits, blocked, and is then
  // passed on.
  const sigset_t forwarded = forwardedSignals();
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &forwarded, &mask);
  std::string problem;
  if (keeper_ > 0) {
    const unsigned char go = 1;
    Report report{};
    if (write(controlFd_, &go, 1) == 1 &&
        receiveReport(reportsFd_, &report) == 1 &&
        report.kind == Report::kReady) {
      gControlFd.store(controlFd_);
      handTerminalTo(keeper_);
      nowRunning();
    } else {
      fprintf(stderr,
              "tovra-emu: COMMAND runs without a PID namespace of its own "
              "(%s: %s): a process it starts and leaves running is not "
              "ended with it, and outlives the emulator, however the "
              "emulator ends\n",
              report.kind == Report::kSetupFailed ? describeStep(report.step)
                                                  : "its init ended",
              strerror(report.kind == Report::kSetupFailed ? report.value
                                                           : ECHILD));
      close(controlFd_);
      close(reportsFd_);
      controlFd_ = reportsFd_ = -1;
      int status;
      while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
      }
      keeper_ = -1;
    }
  }
  if (keeper_ < 0) problem = startWithoutNamespace();
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  return problem;
}

std::string CommandRunner::startWithoutNamespace() {
  int reports[2];
  if (pipe2(reports, O_CLOEXEC) != 0) {
    return std::string("pipe: ") + strerror(errno);
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(reports[0]);
    setpgid(0, 0);  // a group of its own, as in a namespace
    execCommand(argv_, parent, reports[1]);
  }
  const int error = errno;
  if (child > 0) setpgid(child, child);  // either side first: no race
  close(reports[1]);
  if (child < 0) {
    close(reports[0]);
    return std::string("fork: ") + strerror(error);
  }
  reportsFd_ = reports[0];
  child_ = child;
  gChildPidfd.store(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  gChild.store(child);
  handTerminalTo(child);
  nowRunning();
  return "";
}

int CommandRunner::wait() {
  int execError = 0;
  int status = 0;
  bool ended = false;
  Report report{};
  while (!ended && receiveReport(reportsFd_, &report) == 1) {
    if (report.kind == Report::kExecFailed) execError = report.value;
    if (report.kind == Report::kExited) {
      status = report.value;
      ended = true;
    }
  }
  if (!ended && child_ > 0) {
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    ended = true;
  }
  // From here no signal goes to COMMAND: not to a reaped pid, not to a
  // pidfd once closed.
  const sigset_t forwarded = forwardedSignals();
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &forwarded, &mask);
  gState.store(kEnded);
  gChild.store(-1);
  const int pidfd = gChildPidfd.exchange(-1);
  if (pidfd >= 0) close(pidfd);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  takeTerminalBack();
  if (execError != 0) {
    fprintf(stderr, "tovra-emu: cannot run %s: %s\n", argv_[0],
            strerror(execError));
  }
  if (!ended) {
    fprintf(stderr, "tovra-emu: COMMAND's PID namespace ended before it did\n");
    return 1;
  }
  return exitStatusOf(status);
}

void CommandRunner::handTerminalTo(pid_t group) {
  // Only a terminal whose foreground group is the emulator's: COMMAND takes
  // its place there, as a shell's job would.
  if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  sigset_t stop, mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &stop, &mask);
  if (tcsetpgrp(STDIN_FILENO, group) == 0) terminalGiven_ = true;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void CommandRunner::takeTerminalBack() {
  if (!terminalGiven_) return;
  sigset_t stop, mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &stop, &mask);
  (void)tcsetpgrp(STDIN_FILENO, getpgrp());
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  terminalGiven_ = false;
}

const std::atomic<bool>* CommandRunner::stopRequested() const {
  return &gStopWaiting;
}

}  // namespace tovra::emu
