// SPDX-License-Identifier: Apache-2.0
// The request cases of the driver protocol, in one table for every program
// that sends them: tovra-driver-check, the differential table of the kernel
// job (tests/kernel/protocol_cases.cpp), the end-to-end raw client and the
// emulator's tests. Each case is a change to one sound record; a driver
// must accept the sound ones and refuse the others with EINVAL.
#ifndef TOVRA_TOOLS_PROTOCOL_CASES_H_
#define TOVRA_TOOLS_PROTOCOL_CASES_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "device/qos_protocol.h"

namespace tovra::protocol {

// What the cases start from: a record the library could send for `id`,
// boosts 50 (DDR) and 30 (CPU), the thread IDs 10, 20 and 30, every other
// byte 0.
inline device::QosRequest soundRecord(uint64_t id) {
  device::QosRequest record;
  std::memset(&record, 0, sizeof(record));
  record.qos_id = id;
  record.ddr_boost = 50;
  record.cpu_boost = 30;
  record.thread_count = 3;
  record.threads[0] = 10;
  record.threads[1] = 20;
  record.threads[2] = 30;
  return record;
}

struct RecordCase {
  const char* name;  // in the differential table: "request-NAME"
  const char* what;  // for people: what is wrong, or what is at a limit
  bool sound;        // accepted by a driver; otherwise refused with EINVAL
  void (*change)(device::QosRequest& record);
};

inline const RecordCase kRecordCases[] = {
    {"sound", "the record as it is", true, [](device::QosRequest&) {}},
    {"boosts-100", "both boosts at 100", true,
     [](device::QosRequest& r) { r.cpu_boost = r.ddr_boost = 100; }},
    {"no-threads-no-cpu", "no threads and no CPU boost", true,
     [](device::QosRequest& r) {
       r.cpu_boost = 0;
       r.thread_count = 0;
       std::memset(r.threads, 0, sizeof(r.threads));
     }},
    // The library sends this: hint 1's default CPU boost with an empty set.
    {"default-cpu-no-threads", "a CPU boost for no threads", true,
     [](device::QosRequest& r) {
       r.cpu_boost = 90;
       r.ddr_boost = 100;
       r.thread_count = 0;
       std::memset(r.threads, 0, sizeof(r.threads));
     }},
    {"32-threads", "32 thread IDs, the first 0", true,
     [](device::QosRequest& r) {
       r.thread_count = 32;
       for (int i = 0; i < 32; ++i) r.threads[i] = i;
     }},
    {"thread-zero", "thread ID 0 alone", true,
     [](device::QosRequest& r) {
       r.thread_count = 1;
       std::memset(r.threads, 0, sizeof(r.threads));
     }},
    {"ddr-101", "ddr_boost 101", false,
     [](device::QosRequest& r) { r.ddr_boost = 101; }},
    {"cpu-101", "cpu_boost 101", false,
     [](device::QosRequest& r) { r.cpu_boost = 101; }},
    {"cpu-65535", "cpu_boost 65535", false,
     [](device::QosRequest& r) { r.cpu_boost = 65535; }},
    // Every entry ascending, so that the count is the one defect.
    {"count-33", "thread_count 33", false,
     [](device::QosRequest& r) {
       r.thread_count = 33;
       for (int i = 0; i < 32; ++i) r.threads[i] = 10 * (i + 1);
     }},
    {"count-65535", "thread_count 65535", false,
     [](device::QosRequest& r) {
       r.thread_count = 65535;
       for (int i = 0; i < 32; ++i) r.threads[i] = 10 * (i + 1);
     }},
    {"descending", "descending threads", false,
     [](device::QosRequest& r) { r.threads[1] = 9; }},
    {"duplicate", "repeated thread", false,
     [](device::QosRequest& r) { r.threads[2] = 20; }},
    {"negative", "negative thread", false,
     [](device::QosRequest& r) { r.threads[0] = -4; }},
    {"tail-not-zero", "non-zero entry after the valid ones", false,
     [](device::QosRequest& r) { r.threads[5] = 77; }},
    {"tail-last-entry", "non-zero last entry", false,
     [](device::QosRequest& r) { r.threads[31] = 1; }},
    {"reserved-0", "non-zero reserved bytes", false,
     [](device::QosRequest& r) { r.reserved[0] = 1; }},
    {"reserved-1", "non-zero second reserved byte", false,
     [](device::QosRequest& r) { r.reserved[1] = 0x80; }},
    {"unknown-id", "id not alive on the file", false,
     [](device::QosRequest& r) { r.qos_id += 1000; }},
    {"high-bit-id", "an id with its top bit set, not alive", false,
     [](device::QosRequest& r) { r.qos_id |= 1ull << 63; }},
};

// The case called `name`, or nullptr.
inline const RecordCase* findRecordCase(const std::string& name) {
  for (const RecordCase& recordCase : kRecordCases) {
    if (name == recordCase.name) return &recordCase;
  }
  return nullptr;
}

// The case's record for `id`.
inline device::QosRequest caseRecord(const RecordCase& recordCase,
                                     uint64_t id) {
  device::QosRequest record = soundRecord(id);
  recordCase.change(record);
  return record;
}

}  // namespace tovra::protocol

#endif  // TOVRA_TOOLS_PROTOCOL_CASES_H_
