// SPDX-License-Identifier: Apache-2.0
// The kernel job's programs read the module's debugfs "stats": a line per
// counter, its name and its value.
#ifndef TOVRA_TESTS_KERNEL_MODULE_STATS_H_
#define TOVRA_TESTS_KERNEL_MODULE_STATS_H_

#include <cstdlib>
#include <fstream>
#include <string>

// The value on the line of "stats" by that name, or "" when there is none.
inline std::string statText(const std::string& name) {
  std::ifstream stats("/sys/kernel/debug/tovra/stats");
  std::string key, value;
  while (stats >> key >> value)
    if (key == name) return value;
  return "";
}

// A counter of "stats", or -1 when there is none by that name.
inline long long statCount(const std::string& name) {
  const std::string value = statText(name);
  return value.empty() ? -1 : atoll(value.c_str());
}

// Whether the module sets uclamp.min: a kernel without uclamp still reads
// the clamps, as 0.
inline bool appliesUclamp() {
  return statText("cpu_boost_applies") == "uclamp";
}

#endif  // TOVRA_TESTS_KERNEL_MODULE_STATS_H_
