// The wire format as the running target lays it out; the static_asserts
// cover the compiler, this covers the machine the tests run on.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "device/qos_protocol.h"

namespace tovra::device {
namespace {

TEST(ProtocolTest, CommandValuesAndOpenFlags) {
  EXPECT_EQ(QOS_IOC_CREATE, 0x80085100u);
  EXPECT_EQ(QOS_IOC_REQUEST, 0xC0905101u);
  EXPECT_EQ(QOS_IOC_DELETE, 0x40085102u);
  EXPECT_EQ(kOpenFlags, 0x101002);
  EXPECT_STREQ(kNodePath, "/dev/tovra");
}

TEST(ProtocolTest, RecordIsLittleEndianWithoutGaps) {
  QosRequest request;
  std::memset(&request, 0, sizeof(request));
  request.qos_id = 0x0102030405060708ull;
  request.ddr_boost = 0x1112;
  request.cpu_boost = 0x2122;
  request.thread_count = 0x3132;
  request.threads[0] = 0x41424344;
  request.threads[31] = 0x51525354;
  unsigned char bytes[sizeof(QosRequest)];
  std::memcpy(bytes, &request, sizeof(bytes));
  ASSERT_EQ(sizeof(bytes), 144u);
  const unsigned char expectedHead[] = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x12, 0x11,
      0x22, 0x21, 0x32, 0x31, 0x00, 0x00, 0x44, 0x43, 0x42, 0x41};
  EXPECT_EQ(std::memcmp(bytes, expectedHead, sizeof(expectedHead)), 0);
  const unsigned char expectedTail[] = {0x54, 0x53, 0x52, 0x51};
  EXPECT_EQ(std::memcmp(bytes + 140, expectedTail, 4), 0);
}

}  // namespace
}  // namespace tovra::device
