// SPDX-License-Identifier: Apache-2.0
// The bytes that reach the driver, decoded by offset as a driver written in
// C against the protocol page would read them, not through QosRequest: a
// change to the record's layout, its field order or the byte order shows
// here even if the struct and its static_asserts were changed together.
#include <gtest/gtest.h>

#include <cstring>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

uint64_t littleEndian(const unsigned char* bytes, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

using ProtocolTest = TovraTest;

TEST_F(ProtocolTest, SentRecordDecodesByOffset) {
  driver().setNextQosId(0x0102030405060708ull);
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  const int32_t tids[] = {300, 7, 0x41424344};
  ASSERT_EQ(TovraQoS_setThreads(qos, tids, 3), 0);
  ASSERT_EQ(TovraQoS_setDDRBoostValue(qos, 0x42), 0);
  ASSERT_EQ(TovraQoS_setCPUBoostValue(qos, 0x17), 0);
  ASSERT_EQ(TovraQoS_activateQoS(qos), 0);
  ASSERT_EQ(TovraQoS_deleteQoS(qos), 0);

  const auto requests = driver().commands(device::QOS_IOC_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  unsigned char bytes[144];
  static_assert(sizeof(requests[0].request) == sizeof(bytes));
  std::memcpy(bytes, &requests[0].request, sizeof(bytes));

  EXPECT_EQ(littleEndian(bytes + 0, 8), 0x0102030405060708ull) << "qos_id";
  EXPECT_EQ(littleEndian(bytes + 8, 2), 0x42u) << "ddr_boost before cpu";
  EXPECT_EQ(littleEndian(bytes + 10, 2), 0x17u) << "cpu_boost";
  EXPECT_EQ(littleEndian(bytes + 12, 2), 3u) << "thread_count";
  EXPECT_EQ(littleEndian(bytes + 14, 2), 0u) << "reserved";
  EXPECT_EQ(littleEndian(bytes + 16, 4), 7u) << "threads ascend";
  EXPECT_EQ(littleEndian(bytes + 20, 4), 300u);
  EXPECT_EQ(littleEndian(bytes + 24, 4), 0x41424344u);
  for (int offset = 28; offset < 144; ++offset) {
    EXPECT_EQ(bytes[offset], 0) << "byte " << offset;
  }
  EXPECT_EQ(
      littleEndian(reinterpret_cast<const unsigned char*>(
                       &driver().commands(device::QOS_IOC_DELETE).at(0).word),
                   8),
      0x0102030405060708ull)
      << "the delete word carries the id";
}

TEST_F(ProtocolTest, NodeIsOpenedWithExactlyReadWriteAndSync) {
  tovraQos* const qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  ASSERT_EQ(driver().opens().size(), 1u);
  EXPECT_EQ(driver().opens()[0].path, "/dev/tovra");
  EXPECT_EQ(driver().opens()[0].flags, 0x101002);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
}

}  // namespace
}  // namespace tovra::testing
