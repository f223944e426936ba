// SPDX-License-Identifier: Apache-2.0
// The names the emulator's options and events use: commands and errnos.
#ifndef TOVRA_EMU_NAMES_H_
#define TOVRA_EMU_NAMES_H_

#include <optional>
#include <string>

namespace tovra::emu {

enum class Operation { kOpen, kCreate, kRequest, kDelete };

// Errno names both ways: "EINVAL" <-> 22. Numbers are accepted too.
std::optional<int> parseErrno(const std::string& text);
std::string errnoName(int error);
// Why FUSE cannot hand `error` to a client of `operation` as it stands, or
// "" when it can.
std::string undeliverableErrno(int error, Operation operation);

std::optional<Operation> parseOperation(const std::string& name);
const char* operationName(Operation operation);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_NAMES_H_
