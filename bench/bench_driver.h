// SPDX-License-Identifier: Apache-2.0
// An in-process driver for benchmarks: it answers at once, or after one
// cheap real system call, and records nothing. open, ioctl and close of this
// executable take precedence over the C library's, for libtovra.so too.
#ifndef TOVRA_BENCH_BENCH_DRIVER_H_
#define TOVRA_BENCH_BENCH_DRIVER_H_

namespace tovra::bench {

enum class DriverCost {
  kNone,     // the request returns at once
  kSyscall,  // the request makes one getppid system call
};

void setDriverCost(DriverCost cost);

// Opens the node the way the library does.
int openDevice();

}  // namespace tovra::bench

#endif  // TOVRA_BENCH_BENCH_DRIVER_H_
