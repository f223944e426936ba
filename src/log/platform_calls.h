// SPDX-License-Identifier: Apache-2.0
// The two platform calls behind logging and the log level. On a device they
// come from liblog and libcutils; on a host from the stand-in library. They
// are declared here, with C linkage, so that no platform header is needed.
#ifndef TOVRA_SRC_LOG_PLATFORM_CALLS_H_
#define TOVRA_SRC_LOG_PLATFORM_CALLS_H_

extern "C" {
int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int property_get(const char* key, char* value, const char* default_value);
}

#endif  // TOVRA_SRC_LOG_PLATFORM_CALLS_H_
