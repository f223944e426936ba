/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The owner rule's capability test, for the tools that look at it from the
 * caller's side (tovra-driver-check) and from a driver's (tovra-emu).
 */
#ifndef TOVRA_TOOLS_BOOST_RIGHTS_H_
#define TOVRA_TOOLS_BOOST_RIGHTS_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the task whose /proc folder is `task_dir` ("/proc/self",
 * "/proc/1234") holds CAP_SYS_NICE in the initial user namespace, which
 * lets a request name another process's threads. False when its status
 * cannot be read. */
bool tool_may_boost_others(const char* task_dir);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_TOOLS_BOOST_RIGHTS_H_ */
