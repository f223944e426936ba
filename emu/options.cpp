// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include "tool_common.h"

namespace tovra::emu {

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

}  // namespace tovra::emu
