// tovra-emu: serves an emulated QoS driver at /dev/tovra inside a private
// mount namespace and runs a command against it.
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulated_driver.h"
#include "fuse_node.h"
#include "private_namespace.h"
#include "tovra/tovra_qos.h"

namespace {

using namespace tovra::emu;

constexpr int kUsageError = 2;

const char kUsage[] =
    "Usage: tovra-emu run [OPTIONS] -- COMMAND [ARGS...]\n"
    "Serve an emulated QoS driver at /dev/tovra in a private mount namespace,\n"
    "run COMMAND there, and exit with its status.\n"
    "\n"
    "Options:\n"
    "  --events FILE      write one JSON object per driver event to FILE\n"
    "                     (default: a short line per event on stderr)\n"
    "  --first-id N       first QoS id handed out (default 1; 0 allowed)\n"
    "  --fail CMD=ERRNO[@N]\n"
    "                     answer CMD (open, create, request, delete) with "
    "ERRNO\n"
    "                     (a name such as EINVAL, or a number), every time or\n"
    "                     only the Nth time; may be repeated\n"
    "  --delay CMD=MS     answer CMD after MS milliseconds; may be repeated\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n";

[[noreturn]] void usageError(const std::string& message) {
  fprintf(stderr, "tovra-emu: %s\nTry 'tovra-emu --help'.\n", message.c_str());
  exit(kUsageError);
}

std::optional<uint64_t> parseUnsigned(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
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
  return {operation, *error, nth};
}

pid_t gChild = -1;

void forwardSignal(int signal) {
  if (gChild > 0) kill(gChild, signal);
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("tovra-emu %d.%d.%d\n", TOVRA_VERSION_MAJOR, TOVRA_VERSION_MINOR,
           TOVRA_VERSION_PATCH);
    return 0;
  }
  if (argc < 2 || strcmp(argv[1], "run") != 0) {
    usageError(argc < 2 ? "missing the subcommand 'run'"
                        : std::string("unknown subcommand '") + argv[1] + "'");
  }

  enum { kEvents = 1, kFirstId, kFail, kDelay, kVersion };
  const option options[] = {{"events", required_argument, nullptr, kEvents},
                            {"first-id", required_argument, nullptr, kFirstId},
                            {"fail", required_argument, nullptr, kFail},
                            {"delay", required_argument, nullptr, kDelay},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, kVersion},
                            {nullptr, 0, nullptr, 0}};
  DriverOptions driverOptions;
  std::string eventsPath;
  opterr = 0;
  optind = 2;
  int choice;
  while ((choice = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
    switch (choice) {
      case kEvents:
        eventsPath = optarg;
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
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        printf("tovra-emu %d.%d.%d\n", TOVRA_VERSION_MAJOR, TOVRA_VERSION_MINOR,
               TOVRA_VERSION_PATCH);
        return 0;
      default:
        usageError(std::string("unknown or incomplete option '") +
                   argv[optind - 1] + "'");
    }
  }
  if (optind >= argc) usageError("missing the COMMAND to run");

  FILE* eventsStream = stderr;
  if (!eventsPath.empty()) {
    eventsStream = fopen(eventsPath.c_str(), "we");
    if (eventsStream == nullptr) {
      fprintf(stderr, "tovra-emu: cannot write %s: %s\n", eventsPath.c_str(),
              strerror(errno));
      return 1;
    }
  }
  EventSink events(eventsStream, !eventsPath.empty());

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

  EmulatedDriver driver(driverOptions, &events);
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

  gChild = fork();
  if (gChild < 0) {
    perror("tovra-emu: fork");
    node.stop();
    return 1;
  }
  if (gChild == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvp(argv[optind], argv + optind);
    fprintf(stderr, "tovra-emu: cannot run %s: %s\n", argv[optind],
            strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(gChild, &status, 0) < 0 && errno == EINTR) {
  }
  // Let the kernel deliver the releases of the command's open files, so
  // that leaked ids are reported before the node goes away.
  driver.waitUntilAllReleased(5000);
  node.stop();
  if (eventsStream != stderr) fclose(eventsStream);
  return exitStatusOf(status);
}
