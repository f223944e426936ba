// SPDX-License-Identifier: Apache-2.0
// The values of tovra-emu's options: a usage error (status 2) names what is
// wrong with one, and the emulator never starts.
#ifndef TOVRA_EMU_OPTIONS_H_
#define TOVRA_EMU_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "emulated_driver.h"
#include "fuse_node.h"

namespace tovra::emu {

// tovra-emu's command line: "run [OPTIONS] -- COMMAND [ARGS...]".
struct CommandLine {
  DriverOptions driver;
  NodeAccess node;
  std::string eventsPath;
  bool hasEventsPath = false;
  std::string tracePath;
  int commandIndex = 0;  // COMMAND's place in argv
  // --help or --version was answered: exit with this status.
  std::optional<int> exitNow;
};

// Parses the whole command line; a usage error exits with status 2.
CommandLine parseCommandLine(int argc, char** argv);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_OPTIONS_H_
