// SPDX-License-Identifier: Apache-2.0
// Linked into every test executable: no test writes more than 64 MiB into
// any file, GoogleTest's captured output included. A fault that makes a
// test write without end then fails the write (EFBIG) instead of filling
// the disk; SIGXFSZ, which would kill the test first, is ignored.
#include <signal.h>
#include <sys/resource.h>

namespace {

constexpr rlim_t kMaxFileBytes = rlim_t{64} << 20;

[[maybe_unused]] const bool kBounded = [] {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur > kMaxFileBytes) {
    limit.rlim_cur = kMaxFileBytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  return true;
}();

}  // namespace
