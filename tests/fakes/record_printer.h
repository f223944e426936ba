// SPDX-License-Identifier: Apache-2.0
// The request record in test assertions: equal when every byte is, and
// printed field by field (the reserved bytes and the tail included), so
// that a mismatch shows what differs.
#ifndef TOVRA_TESTS_FAKES_RECORD_PRINTER_H_
#define TOVRA_TESTS_FAKES_RECORD_PRINTER_H_

#include <cstring>
#include <ostream>

#include "device/qos_protocol.h"

namespace tovra::device {

inline bool operator==(const QosRequest& left, const QosRequest& right) {
  return std::memcmp(&left, &right, sizeof(left)) == 0;
}
inline bool operator!=(const QosRequest& left, const QosRequest& right) {
  return !(left == right);
}

// GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(const QosRequest& record, std::ostream* out) {
  *out << "{qos_id 0x" << std::hex << record.qos_id << std::dec << ", ddr "
       << record.ddr_boost << ", cpu " << record.cpu_boost << ", count "
       << record.thread_count << ", reserved " << int{record.reserved[0]} << ","
       << int{record.reserved[1]} << ", threads [";
  for (int i = 0; i < QOS_MAX_THREADS; ++i)
    *out << (i ? "," : "") << record.threads[i];
  *out << "]}";
}

}  // namespace tovra::device

#endif  // TOVRA_TESTS_FAKES_RECORD_PRINTER_H_
