// SPDX-License-Identifier: Apache-2.0
// What the emulator's outputs (events, trace, stderr) share: ids in
// hexadecimal, JSON strings and lists, and whole writes.
#ifndef TOVRA_EMU_OUTPUT_TEXT_H_
#define TOVRA_EMU_OUTPUT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovra::emu {

// A QoS id as the library logs it: lower-case hexadecimal, no prefix.
std::string hex(uint64_t value);

std::string jsonString(const std::string& text);
// Items quoted as JSON strings, or as they stand (numbers).
std::string jsonList(const std::vector<std::string>& items, bool quote);

// Writes all of `text`, retrying after EINTR and partial writes. `error` is
// 0, or the errno of the write that failed after `written` bytes.
struct WriteOutcome {
  size_t written;
  int error;
};
WriteOutcome writeWhole(int fd, const std::string& text);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_OUTPUT_TEXT_H_
