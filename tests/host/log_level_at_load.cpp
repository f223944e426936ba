// SPDX-License-Identifier: Apache-2.0
// gLogLevel is 0 from the library's loading until the first session is
// constructed, whatever the property says (the test sets it to 5).
#include <cstdio>

#include "tovra/tovra_qos.h"

int main() {
  const int atLoad = __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED);
  { tovraQos session(-1); }
  const int afterConstruction = __atomic_load_n(&gLogLevel, __ATOMIC_RELAXED);
  printf("at load %d, after a construction %d\n", atLoad, afterConstruction);
  return atLoad == 0 && afterConstruction == 5 ? 0 : 1;
}
