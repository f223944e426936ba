// SPDX-License-Identifier: Apache-2.0
// The values of tovra-emu's options: a usage error (status 2) names what is
// wrong with one, and the emulator never starts.
#ifndef TOVRA_EMU_OPTIONS_H_
#define TOVRA_EMU_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "emulated_driver.h"

namespace tovra::emu {

// tovra-emu's command line: "run [OPTIONS] -- COMMAND [ARGS...]".
struct CommandLine {
  DriverOptions driver;
  std::string eventsPath;
  bool hasEventsPath = false;
  std::string tracePath;
  int commandIndex = 0;  // COMMAND's place in argv
  // --help or --version was answered: exit with this status.
  std::optional<int> exitNow;
};

// Parses the whole command line; a usage error exits with status 2.
CommandLine parseCommandLine(int argc, char** argv);

[[noreturn]] void usageError(const std::string& message);
// A decimal number from 0 to 2^64 - 1, digits only.
std::optional<uint64_t> parseUnsigned(const std::string& text);
// "CMD=VALUE" of --fail and --delay, with CMD resolved.
std::pair<Operation, std::string> splitRule(const char* option,
                                            const std::string& text);
// --fail CMD=ERRNO[@N]; refuses errnos that cannot reach the client.
FailRule parseFailRule(const std::string& text);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_OPTIONS_H_
