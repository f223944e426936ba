// SPDX-License-Identifier: Apache-2.0
// tovra-emu: serves an emulated QoS driver at /dev/tovra inside a private
// mount namespace and runs a command against it.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "emulated_driver.h"
#include "fuse_node.h"
#include "options.h"
#include "output_text.h"
#include "private_namespace.h"
#include "tool_common.h"
#include "tovra/tovra_qos.h"

namespace {

using namespace tovra::emu;

const char kUsage[] =
    "Usage: tovra-emu run [OPTIONS] -- COMMAND [ARGS...]\n"
    "Serve an emulated QoS driver at /dev/tovra in a private mount namespace,\n"
    "run COMMAND there, and exit with its status.\n"
    "\n"
    "Options:\n"
    "  --events FILE      write one JSON object per driver event to FILE\n"
    "                     (default: a short line per event on stderr).\n"
    "                     An event that cannot be written is reported, and\n"
    "                     makes the exit status non-zero.\n"
    "  --trace FILE       also write the driver's view as a Chrome JSON trace\n"
    "                     (Perfetto's UI, chrome://tracing): a track per file\n"
    "                     and QoS id, counters for the boosts\n"
    "  --first-id N       first QoS id handed out (default 1; 0 allowed)\n"
    "  --fail CMD=ERRNO[@N]\n"
    "                     answer CMD (open, create, request, delete) with "
    "ERRNO\n"
    "                     (a name such as EINVAL, or a number from 1 to 511\n"
    "                     but ENOSYS, which FUSE cannot pass on), every time\n"
    "                     or only the Nth time; may be repeated\n"
    "  --delay CMD=MS     answer CMD after MS milliseconds, without holding "
    "up\n"
    "                     other commands; an interrupted caller gets EINTR at\n"
    "                     once; may be repeated\n"
    "\n"
    "COMMAND dies with the emulator. The emulator returns at most about two\n"
    "seconds after COMMAND ended, also when a process of COMMAND's still\n"
    "holds the node open; such files are reported with their ids as leaked.\n"
    "\n"
    "Exit status: COMMAND's (126 when it cannot be run, 127 when it is not\n"
    "found), 1 when the emulator failed or lost events, 2 on a usage error.\n"
    "\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n";

// The signals passed on to COMMAND, unless they were ignored when the
// emulator started (nohup): those stay ignored, in the emulator and in
// COMMAND.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: lock-free atomics only.
std::atomic<pid_t> gChild{-1};
std::atomic<int> gChildPidfd{-1};
std::atomic<bool> gStopWaiting{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void forwardSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const pid_t child = gChild.load();
  if (child > 0) {
    // A terminal's Ctrl-C reached the whole foreground process group, and
    // COMMAND is in the emulator's: it has it already.
    const bool fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
    if (!fromTerminal) {
      // Through the pidfd: a pid number could already name another process.
      const int pidfd = gChildPidfd.load();
      if (pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
      } else {
        (void)kill(child, signal);
      }
    }
  } else {
    // COMMAND has ended: the wait for its files' releases ends at once.
    gStopWaiting.store(true);
  }
  errno = savedErrno;
}

// At most this long after COMMAND ended, however often its files are
// opened again, the emulator waits for the kernel to release them.
constexpr unsigned kReleaseLimitMs = 2000;

struct InheritedDispositions {
  bool ignored[NSIG] = {};
};

// The child between fork and exec: only async-signal-safe calls, since the
// parent has threads. A failed exec sends its errno up the pipe.
[[noreturn]] void execCommand(const char* program, char* const* argv,
                              pid_t parent, int errorPipe,
                              const InheritedDispositions& inherited,
                              const sigset_t& mask) {
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (const int signal : kForwardedSignals) {
    if (!inherited.ignored[signal]) sigaction(signal, &defaults, nullptr);
  }
  // The emulator ignores SIGPIPE for its own outputs; COMMAND gets what the
  // emulator was given.
  if (!inherited.ignored[SIGPIPE]) sigaction(SIGPIPE, &defaults, nullptr);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // COMMAND dies with the emulator, also when the emulator is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the emulator is already gone
  // glibc's execvp searches PATH in a stack buffer, without malloc.
  execvp(program, argv);
  const int error = errno;
  ssize_t ignored = write(errorPipe, &error, sizeof(error));
  (void)ignored;
  _exit(error == ENOENT ? 127 : 126);
}

// Opens an output for writing without blocking on a FIFO that nobody
// reads, which fails at once (ENXIO); writes then block as usual.
int openOutput(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK,
           0644);
  if (fd < 0) {
    fprintf(stderr, "tovra-emu: cannot write %s: %s\n", path.c_str(),
            errno == ENXIO ? "a FIFO that no process reads" : strerror(errno));
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Whether two paths name one file (both existing).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tool_init("tovra-emu", kUsage);
  // Before the subcommand: only --help and --version, parsed as after it.
  {
    enum { kTopVersion = 256 };
    static const char kTopShortOptions[] = "+:h";
    const option topOptions[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kTopVersion},
                                 {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int choice;
    while ((choice = getopt_long(argc, argv, kTopShortOptions, topOptions,
                                 nullptr)) != -1) {
      if (choice == 'h') return tool_print_help();
      if (choice == kTopVersion) return tool_print_version();
      tool_option_error(choice, argv, kTopShortOptions, topOptions);
    }
  }
  if (optind >= argc || strcmp(argv[optind], "run") != 0) {
    usageError(optind >= argc
                   ? "missing the subcommand 'run'"
                   : std::string("unknown subcommand '") + argv[optind] + "'");
  }
  const int runIndex = optind;

  enum { kEvents = 256, kTrace, kFirstId, kFail, kDelay, kVersion };
  static const char kShortOptions[] = "+:h";
  const option options[] = {{"events", required_argument, nullptr, kEvents},
                            {"trace", required_argument, nullptr, kTrace},
                            {"first-id", required_argument, nullptr, kFirstId},
                            {"fail", required_argument, nullptr, kFail},
                            {"delay", required_argument, nullptr, kDelay},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersion},
                            {nullptr, 0, nullptr, 0}};
  DriverOptions driverOptions;
  std::string eventsPath;
  bool hasEventsPath = false;
  std::string tracePath;
  opterr = 0;
  optind = runIndex + 1;
  int choice;
  while ((choice = getopt_long(argc, argv, kShortOptions, options, nullptr)) !=
         -1) {
    switch (choice) {
      case kEvents:
        eventsPath = optarg;
        hasEventsPath = true;
        break;
      case kTrace:
        if (*optarg == '\0') usageError("--trace wants a file name, not ''");
        tracePath = optarg;
        break;
      case kFirstId: {
        const auto id = parseUnsigned(optarg);
        if (!id)
          usageError(std::string("--first-id: '") + optarg +
                     "' is not a number");
        driverOptions.firstQosId = *id;
        break;
      }
      case kFail:
        driverOptions.failures.push_back(parseFailRule(optarg));
        break;
      case kDelay: {
        auto [operation, value] = splitRule("delay", optarg);
        const auto ms = parseUnsigned(value);
        if (!ms || *ms > 600000)
          usageError("--delay: '" + value +
                     "' is not a number of milliseconds");
        driverOptions.delaysMs[operation] = static_cast<unsigned>(*ms);
        break;
      }
      case 'h':
        return tool_print_help();
      case kVersion:
        return tool_print_version();
      default:
        tool_option_error(choice, argv, kShortOptions, options);
    }
  }
  if (optind >= argc) usageError("missing the COMMAND to run");
  if (hasEventsPath && eventsPath.empty()) {
    usageError("--events wants a file name, not ''");
  }
  if (hasEventsPath && !tracePath.empty() &&
      (eventsPath == tracePath || sameFile(eventsPath, tracePath))) {
    usageError("--events and --trace name the same file, '" + eventsPath +
               "'; each needs a file of its own");
  }

  // Dispositions as the emulator found them: what was ignored stays so.
  InheritedDispositions inherited;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    inherited.ignored[signal] = current.sa_handler == SIG_IGN;
  }
  // A reader of --events or --trace that leaves must not kill the emulator:
  // the write fails with EPIPE and counts as lost.
  signal(SIGPIPE, SIG_IGN);

  int eventsFd = STDERR_FILENO;
  if (hasEventsPath) {
    eventsFd = openOutput(eventsPath);
    if (eventsFd < 0) return 1;
  }
  EventSink events(eventsFd, hasEventsPath);
  std::unique_ptr<ChromeTrace> trace;
  if (!tracePath.empty()) {
    const int traceFd = openOutput(tracePath);
    if (traceFd < 0) return 1;
    trace = std::make_unique<ChromeTrace>(traceFd,
                                          std::chrono::steady_clock::now());
  }

  if (const std::string problem = enterPrivateMountNamespace();
      !problem.empty()) {
    fprintf(stderr, "tovra-emu: %s\n", problem.c_str());
    return 1;
  }
  const std::string nodePath = tovra::device::kNodePath;
  if (const std::string problem = prepareNodeMountPoint(nodePath);
      !problem.empty()) {
    fprintf(stderr, "tovra-emu: %s\n", problem.c_str());
    return 1;
  }

  EmulatedDriver driver(driverOptions, &events, trace.get());
  FuseNode node(&driver);
  if (const std::string problem = node.start(nodePath); !problem.empty()) {
    fprintf(stderr, "tovra-emu: %s\n", problem.c_str());
    return 1;
  }

  struct sigaction forward = {};
  forward.sa_sigaction = forwardSignal;
  // No SA_RESTART: the waits below retry on EINTR themselves, and a
  // sanitizer that runs handlers late runs them only when a call returns.
  forward.sa_flags = SA_SIGINFO;
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (const int signal : kForwardedSignals) {
    if (inherited.ignored[signal]) continue;
    sigaction(signal, &forward, nullptr);
    sigaddset(&forwarded, signal);
  }

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    perror("tovra-emu: pipe");
    node.stop();
    return 1;
  }
  const pid_t parent = getpid();
  // A signal that comes before the child's pid is stored waits, blocked,
  // and is then passed on.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &forwarded, &mask);
  const pid_t child = fork();
  if (child == 0) {
    close(errorPipe[0]);
    execCommand(argv[optind], argv + optind, parent, errorPipe[1], inherited,
                mask);
  }
  close(errorPipe[1]);
  if (child < 0) {
    perror("tovra-emu: fork");
    close(errorPipe[0]);
    node.stop();
    return 1;
  }
  gChildPidfd.store(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  gChild.store(child);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  int execError = 0;
  while (read(errorPipe[0], &execError, sizeof(execError)) < 0 &&
         errno == EINTR) {
  }
  close(errorPipe[0]);
  if (execError != 0) {
    fprintf(stderr, "tovra-emu: cannot run %s: %s\n", argv[optind],
            strerror(execError));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // From here no signal reaches the reaped pid, nor the pidfd once closed.
  pthread_sigmask(SIG_BLOCK, &forwarded, nullptr);
  gChild.store(-1);
  const int pidfd = gChildPidfd.exchange(-1);
  if (pidfd >= 0) close(pidfd);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  // Let the kernel deliver the releases of the command's open files, so
  // that leaked ids are reported before the node goes away.
  const auto waitStart = std::chrono::steady_clock::now();
  const std::vector<UnreleasedFile> unreleased =
      driver.waitForReleases(kReleaseLimitMs, &gStopWaiting);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - waitStart);
  driver.reportExit(unreleased, waited);
  for (const UnreleasedFile& file : unreleased) {
    std::string ids;
    for (const uint64_t id : file.aliveIds) {
      ids += (ids.empty() ? "" : ",") + hex(id);
    }
    fprintf(stderr,
            "tovra-emu: file %lu still open after COMMAND ended; leaked "
            "ids: %s\n",
            static_cast<unsigned long>(file.file),
            ids.empty() ? "none" : ids.c_str());
  }

  int exitStatus = exitStatusOf(status);
  if (trace) {
    trace->finish();
    if (trace->failed()) {
      fprintf(stderr, "tovra-emu: the trace %s is incomplete: a write failed\n",
              tracePath.c_str());
      if (exitStatus == 0) exitStatus = 1;
    }
  }
  if (events.lost() != 0) {
    fprintf(stderr, "tovra-emu: lost %lu of %lu events writing %s: %s\n",
            static_cast<unsigned long>(events.lost()),
            static_cast<unsigned long>(events.lost() + events.written()),
            hasEventsPath ? eventsPath.c_str() : "stderr",
            strerror(events.firstError()));
    if (exitStatus == 0) exitStatus = 1;
  }
  // No clean stop: the kernel keeps the connection while any file is open,
  // and a process of COMMAND's may open one even now, so the FUSE loop might
  // never end. Leaving closes /dev/fuse, which aborts the connection; a
  // holder's later calls fail with ENOTCONN. Events and stderr are written
  // unbuffered, so nothing is lost here.
  _exit(exitStatus);
}
