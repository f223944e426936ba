// SPDX-License-Identifier: Apache-2.0
// The bytes of the request record, pinned: a fixed pseudo-random run of
// thread-set changes, boosts and hints, activated now and then, must hand
// the driver exactly the records that record_bytes_golden.inc holds, which
// a build from before the record was assembled without a clear made. A set
// that fills up and empties again shows entries left behind past the count.
//
// To regenerate (only for a change that means to alter the bytes):
//   TOVRA_PRINT_RECORDS=1 ./tovra_unit_tests --gtest_filter='RecordBytes*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

const char* const kGoldenRecords[] = {
#include "record_bytes_golden.inc"
};

std::string hexOf(const device::QosRequest& record) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char bytes[sizeof(record)];
  std::memcpy(bytes, &record, sizeof(record));
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

using RecordBytesTest = TovraTest;

TEST_F(RecordBytesTest, EqualThoseOfTheReferenceBuild) {
  // mt19937_64's output is fixed by the standard; distributions are not,
  // so only its raw numbers are used.
  std::mt19937_64 random(20261223);
  driver().setNextQosId(0x1122334455667788ull);
  tovraQos qos(openFakeDevice());
  ASSERT_EQ(qos.createQoS(), 0);
  for (int step = 0; step < 600; ++step) {
    const uint64_t r = random();
    const int32_t tid = static_cast<int32_t>((r >> 8) % 48) * 1009;
    switch (r % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        (void)qos.setThread(tid);
        break;
      case 5:
      case 6:
      case 7:
        (void)qos.unsetThread(tid);
        break;
      case 8: {
        const int32_t batch[] = {tid, tid + 1, -5, tid + 2};
        (void)qos.setThreads(batch, 4);
        break;
      }
      case 9: {
        const int32_t batch[] = {tid, 2 * 1009, 7 * 1009};
        (void)qos.unsetThreads(batch, 3);
        break;
      }
      case 10:
        ASSERT_EQ(qos.setCPUBoostValue(static_cast<uint16_t>((r >> 20) % 101)),
                  0);
        break;
      case 11:
        ASSERT_EQ(qos.setDDRBoostValue(static_cast<uint16_t>((r >> 20) % 101)),
                  0);
        break;
      case 12:
        ASSERT_EQ(qos.setScenarioHint(static_cast<uint16_t>((r >> 20) % 4)), 0);
        break;
      default:
        (void)qos.activateQoS();
        break;
    }
  }
  ASSERT_EQ(qos.deleteQoS(), 0);

  const auto requests = driver().commands(device::QOS_IOC_REQUEST);
  if (std::getenv("TOVRA_PRINT_RECORDS") != nullptr) {
    for (const auto& command : requests) {
      printf("\"%s\",\n", hexOf(command.request).c_str());
    }
  }
  const size_t golden = sizeof(kGoldenRecords) / sizeof(kGoldenRecords[0]);
  ASSERT_EQ(requests.size(), golden);
  for (size_t i = 0; i < golden; ++i) {
    ASSERT_EQ(hexOf(requests[i].request), kGoldenRecords[i]) << "record " << i;
  }
}

}  // namespace
}  // namespace tovra::testing
