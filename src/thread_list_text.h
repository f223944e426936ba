// SPDX-License-Identifier: Apache-2.0
// The thread-list text that activation logs and getThreadsStr returns.
#ifndef TOVRA_SRC_THREAD_LIST_TEXT_H_
#define TOVRA_SRC_THREAD_LIST_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "tovra/tovra_qos.h"

namespace tovra {

// 32 IDs of at most ten digits each, 31 commas and the terminating NUL.
inline constexpr size_t kThreadListTextCapacity =
    QOS_MAX_THREADS * 10 + (QOS_MAX_THREADS - 1) + 1;

// Writes count non-negative IDs (at most QOS_MAX_THREADS) as "7,42,300" into
// out, which holds kThreadListTextCapacity bytes, and NUL-terminates it.
// Returns the length of the text.
size_t formatThreadList(const int32_t* ids, size_t count, char* out) noexcept;

}  // namespace tovra

#endif  // TOVRA_SRC_THREAD_LIST_TEXT_H_
