// SPDX-License-Identifier: Apache-2.0
// How tovra-emu runs COMMAND: in a PID namespace of its own, whose init is a
// small process of the emulator's, with a /proc that shows that namespace.
// When the emulator ends, killed or not, the init ends and the kernel kills
// every process in the namespace: COMMAND and everything it started. The
// init passes the emulator's forwarded signals on to COMMAND and reaps what
// COMMAND leaves behind.
//
// Where no such namespace can be made (a container that does not allow a
// /proc of its own), COMMAND runs as the emulator's own child; the runner
// says so once on stderr, since a process COMMAND leaves running then
// outlives the emulator, however the emulator ends.
#ifndef TOVRA_EMU_COMMAND_RUNNER_H_
#define TOVRA_EMU_COMMAND_RUNNER_H_

#include <sys/types.h>

#include <atomic>
#include <string>

namespace tovra::emu {

class CommandRunner {
 public:
  // Notes which of the forwarded signals (SIGINT, SIGTERM, SIGHUP) and
  // SIGPIPE were ignored when the process started: those stay ignored, in
  // the emulator and in COMMAND. Construct it before changing any of them;
  // one runner per process, since signal handlers have no context.
  CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Creates COMMAND's namespace and its init, which waits for start(). Call
  // it while the process has one thread, before the mounts COMMAND must see
  // are made, from the thread that lives until the emulator exits: the
  // namespace dies with that thread. argv stays valid until start() returns.
  void prepare(char* const* argv);

  // Starts COMMAND and passes the forwarded signals on to it from now on.
  // Returns an empty string, or why COMMAND could not be started.
  std::string start();

  // Waits until COMMAND ends, and returns its exit status: its own, 128 + N
  // when signal N killed it, 126 when it could not be run, 127 when it was
  // not found. Says on stderr why it could not be run.
  int wait();

  // True once a forwarded signal arrived after COMMAND ended: whatever the
  // emulator still waits for, it stops waiting.
  const std::atomic<bool>* stopRequested() const;

  // Whether COMMAND runs in a PID namespace of its own.
  bool inOwnPidNamespace() const { return keeper_ > 0; }

 private:
  std::string startWithoutNamespace();
  // COMMAND's process group gets the terminal while it runs, when the
  // emulator had it, and gives it back after.
  void handTerminalTo(pid_t group);
  void takeTerminalBack();

  char* const* argv_ = nullptr;
  pid_t keeper_ = -1;   // the init's parent, outside the namespace
  pid_t child_ = -1;    // COMMAND, when it is the emulator's own child
  int controlFd_ = -1;  // to the init: a go byte, then signal numbers
  int reportsFd_ = -1;  // from the init and COMMAND: what became of it
  bool terminalGiven_ = false;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_COMMAND_RUNNER_H_
