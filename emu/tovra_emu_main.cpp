// SPDX-License-Identifier: Apache-2.0
// tovra-emu: serves an emulated QoS driver at /dev/tovra inside a private
// mount namespace and runs a command against it.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

[[noreturn]] void usageError(const std::string& message) {
  tool_usage_error("%s", message.c_str());
}

std::optional<uint64_t> parseUnsigned(const std::string& text) {
  uint64_t value = 0;
  if (!tool_parse_u64(text.c_str(), &value)) return std::nullopt;
  return value;
}

// Splits "CMD=VALUE" and resolves CMD.
std::pair<Operation, std::string> splitRule(const char* option,
                                            const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    usageError(std::string("--") + option + " wants CMD=VALUE, not '" + text +
               "'");
  }
  const std::string name = text.substr(0, equals);
  const auto operation = parseOperation(name);
  if (!operation) {
    usageError(std::string("--") + option + ": unknown command '" + name +
               "' (open, create, request or delete)");
  }
  return {*operation, text.substr(equals + 1)};
}

FailRule parseFailRule(const std::string& text) {
  auto [operation, value] = splitRule("fail", text);
  uint64_t nth = 0;
  const size_t at = value.find('@');
  if (at != std::string::npos) {
    const auto parsed = parseUnsigned(value.substr(at + 1));
    if (!parsed || *parsed == 0) {
      usageError("--fail: '" + value.substr(at + 1) +
                 "' is not a positive count");
    }
    nth = *parsed;
    value = value.substr(0, at);
  }
  const auto error = parseErrno(value);
  if (!error) usageError("--fail: unknown errno '" + value + "'");
  if (const std::string why = undeliverableErrno(*error, operation);
      !why.empty()) {
    usageError("--fail: " + value + " cannot reach the client through FUSE (" +
               why + "); use an errno from 1 to 511 other than ENOSYS" +
               (operation == Operation::kOpen ? ", ECHILD and ESTALE" : ""));
  }
  return {operation, *error, nth};
}

// Read by the signal handler: a lock-free atomic, not a plain pid_t.
std::atomic<pid_t> gChild{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void forwardSignal(int signal) {
  const pid_t child = gChild.load();
  if (child > 0) kill(child, signal);
}

// How long the releases of COMMAND's files may keep the emulator waiting:
// it gives up once none has arrived for this long.
constexpr unsigned kReleaseQuietMs = 2000;

// The child between fork and exec: only async-signal-safe calls, since the
// parent has threads. A failed exec sends its errno up the pipe.
[[noreturn]] void execCommand(const char* program, char* const* argv,
                              pid_t parent, int errorPipe) {
  const struct sigaction defaults = {};
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &defaults, nullptr);
  }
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

  int eventsFd = STDERR_FILENO;
  if (hasEventsPath) {
    eventsFd = open(eventsPath.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (eventsFd < 0) {
      fprintf(stderr, "tovra-emu: cannot write %s: %s\n", eventsPath.c_str(),
              strerror(errno));
      return 1;
    }
  }
  EventSink events(eventsFd, hasEventsPath);
  std::unique_ptr<ChromeTrace> trace;
  if (!tracePath.empty()) {
    const int traceFd =
        open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (traceFd < 0) {
      fprintf(stderr, "tovra-emu: cannot write %s: %s\n", tracePath.c_str(),
              strerror(errno));
      return 1;
    }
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
  forward.sa_handler = forwardSignal;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    perror("tovra-emu: pipe");
    node.stop();
    return 1;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    close(errorPipe[0]);
    execCommand(argv[optind], argv + optind, parent, errorPipe[1]);
  }
  close(errorPipe[1]);
  if (child < 0) {
    perror("tovra-emu: fork");
    close(errorPipe[0]);
    node.stop();
    return 1;
  }
  gChild.store(child);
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
  gChild.store(-1);

  // Let the kernel deliver the releases of the command's open files, so
  // that leaked ids are reported before the node goes away.
  const auto waitStart = std::chrono::steady_clock::now();
  const std::vector<UnreleasedFile> unreleased =
      driver.waitForReleases(kReleaseQuietMs);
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
