// SPDX-License-Identifier: Apache-2.0
// The errno an exported operation leaves: the caller's on success, whatever
// the trace, the log or a close did meanwhile; the failing command's on a
// driver's or the system's refusal. One guard per operation, declared first,
// so that its destructor runs after everything else the operation does.
#ifndef TOVRA_SRC_OPERATION_ERRNO_H_
#define TOVRA_SRC_OPERATION_ERRNO_H_

#include <cerrno>

namespace tovra {

class OperationErrno {
 public:
  OperationErrno() noexcept : mCallerErrno(errno) {}
  ~OperationErrno() { errno = mFailure != 0 ? mFailure : mCallerErrno; }
  OperationErrno(const OperationErrno&) = delete;
  OperationErrno& operator=(const OperationErrno&) = delete;

  // The operation failed because a call failed with `error` (positive),
  // which is then the errno it leaves. Returns `error`.
  int failed(int error) noexcept {
    mFailure = error;
    return error;
  }

 private:
  const int mCallerErrno;
  int mFailure = 0;
};

}  // namespace tovra

#endif  // TOVRA_SRC_OPERATION_ERRNO_H_
