// SPDX-License-Identifier: Apache-2.0
#include "thread_list_text.h"

#include <charconv>

namespace tovra {

size_t formatThreadList(const int32_t* ids, size_t count, char* out) noexcept {
  char* cursor = out;
  char* const last = out + kThreadListTextCapacity - 1;  // room for the NUL
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) *cursor++ = ',';
    // to_chars adds no NUL, and ptr is where the next comma goes. Even 32 ten-digit IDs end
    // exactly at last, so none is cut.
    cursor = std::to_chars(cursor, last, ids[i]).ptr;
  }
  *cursor = '\0';
  // The NUL is not counted: "7,42" gives 4, no IDs give 0.
  return static_cast<size_t>(cursor - out);
}

}  // namespace tovra
