// SPDX-License-Identifier: Apache-2.0
#include "protocol_checker.h"

namespace tovra::emu {

// Checking goes on after a broken rule, so one record can yield several messages, in the order of
// the checks below.
std::vector<std::string> recordViolations(const device::QosRequest& record) {
  std::vector<std::string> violations;
  if (record.ddr_boost > QOS_MAX_BOOST) {
    violations.push_back("ddr_boost " + std::to_string(record.ddr_boost) +
                         " is above 100");
  }
  if (record.cpu_boost > QOS_MAX_BOOST) {
    violations.push_back("cpu_boost " + std::to_string(record.cpu_boost) +
                         " is above 100");
  }
  const unsigned count = record.thread_count;
  if (count > QOS_MAX_THREADS) {
    violations.push_back("thread_count " + std::to_string(count) +
                         " is above 32");
  }
  // Capping the count keeps both loops within the array. A count of 40 is reported above, then all
  // 32 entries are checked as valid and the tail loop has nothing left.
  const unsigned valid = count > QOS_MAX_THREADS ? QOS_MAX_THREADS : count;
  for (unsigned i = 0; i < valid; ++i) {
    if (record.threads[i] < 0) {
      violations.push_back("threads[" + std::to_string(i) + "] is negative");
    }
    // Strictly ascending order also rules out duplicates: 7, 7 is reported at index 1. For 5, -1
    // the second entry breaks both rules and gets two messages.
    if (i > 0 && record.threads[i] <= record.threads[i - 1]) {
      violations.push_back("threads[" + std::to_string(i) +
                           "] is not above the entry before it");
    }
  }
  // With a count of 3, this covers entries 3 to 31.
  for (unsigned i = valid; i < QOS_MAX_THREADS; ++i) {
    if (record.threads[i] != 0) {
      violations.push_back("threads[" + std::to_string(i) +
                           "] after the valid entries is not zero");
    }
  }
  if (record.reserved[0] != 0 || record.reserved[1] != 0) {
    violations.push_back("reserved is not zero");
  }
  return violations;
}

}  // namespace tovra::emu
