// SPDX-License-Identifier: Apache-2.0
#include "names.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "errno_name.h"

namespace tovra::emu {

std::optional<int> parseErrno(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 4) return std::nullopt;
    const int value = std::stoi(text);
    if (value < 1 || value > 4095) return std::nullopt;
    return value;
  }
  const int error = tool_errno_from_name(text.c_str());
  if (error != 0) return error;
  return std::nullopt;
}

std::string undeliverableErrno(int error, Operation operation) {
  // The kernel takes ENOSYS as "not implemented": for open it stops sending
  // opens at all, for an ioctl the client sees ENOTTY. Replies from 512 up
  // are refused by the kernel or by libfuse and reach the client as other
  // errors.
  if (error == ENOSYS) return "ENOSYS means 'not implemented' to the kernel";
  if (error < 1 || error > 511) return "only errno 1 to 511 reach a client";
  // An open that fails with these is silently tried again by the kernel's
  // path walk, so the client would see the next open's answer instead.
  if (operation == Operation::kOpen && (error == ECHILD || error == ESTALE)) {
    return "the kernel retries an open that fails with " + errnoName(error);
  }
  return "";
}

std::string errnoName(int error) {
  const char* name = tool_errno_name(error);
  return name != nullptr ? name : std::to_string(error);
}

std::optional<Operation> parseOperation(const std::string& name) {
  if (name == "open") return Operation::kOpen;
  if (name == "create") return Operation::kCreate;
  if (name == "request") return Operation::kRequest;
  if (name == "delete") return Operation::kDelete;
  return std::nullopt;
}

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::kOpen:
      return "open";
    case Operation::kCreate:
      return "create";
    case Operation::kRequest:
      return "request";
    case Operation::kDelete:
      return "delete";
  }
  return "?";
}

}  // namespace tovra::emu
