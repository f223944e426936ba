// SPDX-License-Identifier: Apache-2.0
#ifndef TOVRA_PLATFORM_HOST_HOST_PLATFORM_H_
#define TOVRA_PLATFORM_HOST_HOST_PLATFORM_H_

// Keeps the marked function exported even when built with -fvisibility=hidden.
#define TOVRA_HOST_EXPORT __attribute__((visibility("default")))

#endif  // TOVRA_PLATFORM_HOST_HOST_PLATFORM_H_
