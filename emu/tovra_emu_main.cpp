// SPDX-License-Identifier: Apache-2.0
// tovra-emu: serves an emulated QoS driver at /dev/tovra inside a private
// mount namespace and runs a command against it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "command_runner.h"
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
    "  --first-id N       first QoS id handed out, in decimal or as 0x...\n"
    "                     (default 1; 0 allowed); ids print in hex\n"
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
    "  --node-mode MODE   the node's permission bits, in octal (default 0660)\n"
    "  --node-group GROUP the node's group, a name or a number (default the\n"
    "                     emulator's own). As root the node is open to every\n"
    "                     user, and the kernel checks each open against its\n"
    "                     owner (the emulator's user), group and mode, as\n"
    "                     for a device node; unprivileged, it serves that\n"
    "                     user alone\n"
    "\n"
    "COMMAND runs in a PID namespace of its own, with a /proc that shows\n"
    "that namespace: the pids COMMAND sees are the namespace's. COMMAND and\n"
    "every process it starts die with the emulator, also when the emulator\n"
    "is killed. COMMAND has a process group of its own, which gets the\n"
    "terminal while it runs: a terminal's Ctrl-C reaches COMMAND itself.\n"
    "SIGINT, SIGTERM and SIGHUP sent to the emulator are passed on to\n"
    "COMMAND once, also those that come while it is being started.\n"
    "The emulator returns at most about two seconds after COMMAND ended,\n"
    "also when a process of COMMAND's still holds the node open; such files\n"
    "are reported with their ids as leaked, and such processes killed.\n"
    "\n"
    "Exit status: COMMAND's (126 when it cannot be run, 127 when it is not\n"
    "found), 1 when the emulator failed or lost events or stderr is closed,\n"
    "2 on a usage error.\n"
    "\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n";

// At most this long after COMMAND ended, however often its files are
// opened again, the emulator waits for the kernel to release them.
constexpr unsigned kReleaseLimitMs = 2000;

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

}  // namespace

int main(int argc, char** argv) {
  tool_init("tovra-emu", kUsage);
  const CommandLine commandLine = parseCommandLine(argc, argv);
  if (commandLine.exitNow) return *commandLine.exitNow;
  // Messages, and events without --events, go to stderr. Were it closed,
  // the first file opened (libfuse fills 0-2 with /dev/null) would take its
  // number and swallow them while the run reported success.
  if (fcntl(STDERR_FILENO, F_GETFD) == -1) return 1;
  const DriverOptions& driverOptions = commandLine.driver;
  const std::string& eventsPath = commandLine.eventsPath;
  const bool hasEventsPath = commandLine.hasEventsPath;
  const std::string& tracePath = commandLine.tracePath;
  char* const* commandArgv = argv + commandLine.commandIndex;

  // Before any disposition changes: what was ignored at start stays so.
  CommandRunner command;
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

  // While this process has one thread, before the node is mounted.
  command.prepare(commandArgv);

  EmulatedDriver driver(driverOptions, &events, trace.get());
  FuseNode node(&driver, commandLine.node);
  if (const std::string problem = node.start(nodePath); !problem.empty()) {
    fprintf(stderr, "tovra-emu: %s\n", problem.c_str());
    return 1;
  }

  if (const std::string problem = command.start(); !problem.empty()) {
    fprintf(stderr, "tovra-emu: cannot start COMMAND: %s\n", problem.c_str());
    node.stop();
    return 1;
  }
  int exitStatus = command.wait();

  // Let the kernel deliver the releases of the command's open files, so
  // that leaked ids are reported before the node goes away.
  const auto waitStart = std::chrono::steady_clock::now();
  const std::vector<UnreleasedFile> unreleased =
      driver.waitForReleases(kReleaseLimitMs, command.stopRequested());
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
  // never end. Leaving closes /dev/fuse, which aborts the connection, and
  // ends COMMAND's PID namespace, which kills any holder left (outside such
  // a namespace, a holder's later calls fail with ENOTCONN). Events and
  // stderr are written unbuffered, so nothing is lost here.
  _exit(exitStatus);
}
