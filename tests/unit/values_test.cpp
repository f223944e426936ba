// SPDX-License-Identifier: Apache-2.0
// The hint and the two boost values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ValuesTest = TovraTest;

// Checks the limits of the CPU and DDR boosts and of the scenario hint. Each boost is described by
// its pair of entry points, so one parameterised test covers both; the remaining tests check that
// the boosts do not affect each other and how hints are refused. Only the hint test needs the fake
// device, because it reads the hint's effect from the request that was sent.
struct BoostSetter {
  const char* name;
  int (*set)(tovraQos*, uint16_t);
  uint16_t (*get)(tovraQos*);
};

void PrintTo(const BoostSetter& b, std::ostream* os) { *os << b.name; }

class BoostValueTest : public TovraTest,
                       public ::testing::WithParamInterface<BoostSetter> {};

TEST_P(BoostValueTest, RangeIsZeroToHundred) {
  tovraQos qos(-1);
  const BoostSetter& boost = GetParam();
  EXPECT_EQ(boost.get(&qos), 0);
  EXPECT_EQ(boost.set(&qos, 100), 0);
  EXPECT_EQ(boost.get(&qos), 100);
  // One past the limit and the largest uint16_t are both refused, and unlike a bad hint they leave
  // no log line.
  EXPECT_EQ(boost.set(&qos, 101), -EINVAL);
  EXPECT_EQ(boost.set(&qos, 65535), -EINVAL);
  EXPECT_EQ(boost.get(&qos), 100) << "a refused value leaves the stored one";
  EXPECT_EQ(boost.set(&qos, 0), 0);
  EXPECT_EQ(boost.get(&qos), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Boosts, BoostValueTest,
    ::testing::Values(BoostSetter{"cpu", TovraQoS_setCPUBoostValue,
                                  TovraQoS_getCPUBoostValue},
                      BoostSetter{"ddr", TovraQoS_setDDRBoostValue,
                                  TovraQoS_getDDRBoostValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValuesTest, CpuAndDdrAreIndependent) {
  tovraQos qos(-1);
  EXPECT_EQ(qos.setCPUBoostValue(10), 0);
  EXPECT_EQ(qos.setDDRBoostValue(20), 0);
  EXPECT_EQ(qos.getCPUBoostValue(), 10);
  EXPECT_EQ(qos.getDDRBoostValue(), 20);
}

// Hint 3 is the last one accepted. No explicit boost is set, so the CPU boost of 5 in the request
// comes from the hint and shows that neither 4 nor 65535 replaced it.
TEST_F(ValuesTest, EntryPointRefusesHintAboveThreeAndKeepsTheOldOne) {
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(1), 0);
  EXPECT_EQ(TovraQoS_setScenarioHint(&qos, 3), 0);
  EXPECT_EQ(TovraQoS_setScenarioHint(&qos, 4), -EINVAL);
  EXPECT_EQ(TovraQoS_setScenarioHint(&qos, 65535), -EINVAL);
  EXPECT_THAT(
      logged(),
      ElementsAre(
          errorLine("Unknown hint value: %d", "Unknown hint value: 4"),
          errorLine("Unknown hint value: %d", "Unknown hint value: 65535")));
  ASSERT_EQ(qos.activateQoS(), 0);
  EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).at(0).request.cpu_boost,
            5)
      << "hint 3 is still in force";
  EXPECT_EQ(qos.deleteQoS(), 0);
}

// The limit of 3 belongs to the entry point; a direct caller of the method gets no check.
TEST_F(ValuesTest, MethodStoresAnyHintWithoutLogging) {
  tovraQos qos(-1);
  EXPECT_EQ(qos.setScenarioHint(4), 0);
  EXPECT_EQ(qos.setScenarioHint(65535), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace tovra::testing
