// SPDX-License-Identifier: Apache-2.0
// The errno each platform fake leaves behind on every call, success or not,
// as the platform's own calls may: liblog's, libcutils' property and trace
// calls (atrace_init sets errno = 0, then opens a marker and a file) and
// close. A library that let one through to its caller shows it by name.
#ifndef TOVRA_TESTS_FAKES_SENTINEL_ERRNO_H_
#define TOVRA_TESTS_FAKES_SENTINEL_ERRNO_H_

#include <cerrno>

namespace tovra::testing {

inline constexpr int kLogSentinelErrno = ENOSTR;
inline constexpr int kPropertySentinelErrno = ENODATA;
inline constexpr int kTraceSentinelErrno = ETIME;
inline constexpr int kCloseSentinelErrno = ENOSR;

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_SENTINEL_ERRNO_H_
