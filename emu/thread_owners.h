// SPDX-License-Identifier: Apache-2.0
// The owner rule of a request's thread IDs, as a kernel driver applies it,
// worked out from /proc: which IDs name user threads, which of those belong
// to another process than the caller's, and whether the caller may name
// those (CAP_SYS_NICE in the initial user namespace).
#ifndef TOVRA_EMU_THREAD_OWNERS_H_
#define TOVRA_EMU_THREAD_OWNERS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovra::emu {

struct ThreadOwners {
  // False when the caller could not be looked at (FUSE gives tid 0 for a
  // caller outside the emulator's PID namespace): nothing below is known.
  bool known = false;
  // The IDs that name user threads, and the thread's key: its PID
  // namespace and number, unique while it lives.
  std::vector<int32_t> threads;
  std::vector<std::string> keys;
  // Those of another process.
  std::vector<int32_t> foreign;
  bool capable = false;

  // Whether the owner rule refuses the request (EPERM).
  bool refused() const { return known && !foreign.empty() && !capable; }
};

// `callerTid` is the calling thread in the emulator's PID namespace, as
// FUSE gives it; the IDs are read in the caller's own namespace, through
// its root's /proc (a COMMAND in a PID namespace of its own has its own).
ThreadOwners threadOwners(pid_t callerTid, const int32_t* ids, unsigned count,
                          const std::string& proc = "/proc");

}  // namespace tovra::emu

#endif  // TOVRA_EMU_THREAD_OWNERS_H_
