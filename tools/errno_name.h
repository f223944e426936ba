/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Errno names, such as "EINVAL" for 22, from the C library's own <errno.h>
 * macros, so that the numbers are the platform's. For the tools and tests
 * that name errnos: strerrorname_np is glibc's, and bionic has it only from
 * API 35.
 */
#ifndef TOVRA_TOOLS_ERRNO_NAME_H_
#define TOVRA_TOOLS_ERRNO_NAME_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The name of `error`, or NULL when it has none. Static storage. */
const char* tool_errno_name(int error);

/* The errno named `name` ("EINVAL"), or 0 when no errno has that name. */
int tool_errno_from_name(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_TOOLS_ERRNO_NAME_H_ */
