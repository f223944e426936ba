// SPDX-License-Identifier: Apache-2.0
// The library's own prototypes of the platform's calls, compiled together
// with the platform's headers: a prototype that drifts from the platform's
// (a parameter's type, the return type) is a conflicting declaration of a C
// function, and this file does not compile. The headers are Debian's
// android-liblog-dev and android-libcutils-dev, which carry Android 10's, so
// this guards against drift from that baseline.
#include <android/log.h>
#include <cutils/properties.h>
#include <cutils/trace.h>

#include "log/platform_calls.h"
#include "trace/trace.h"

int main() { return 0; }
