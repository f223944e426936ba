// SPDX-License-Identifier: Apache-2.0
// gLogLevel: refreshed from the property on every construction, and the gate
// of the four informational lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the log property becomes the shared log level and which lines that level lets
// through. Constructing a session reads the property, converts it and overwrites the level for
// every session, so tests set the property first and then construct. Descriptor -1 is enough where
// only the constructor or a setter matters. Informational lines need a non-zero level, while error
// lines appear at any level, and one long test walks through the formats in call order.
struct ParseCase {
  std::optional<std::string> property;
  int expected;
};

// Prints an absent property without quotes, so that it can be told from an empty one, which prints
// as "".
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << (c.property ? "\"" + *c.property + "\"" : "unset");
}

class LogLevelParseTest : public TovraTest,
                          public ::testing::WithParamInterface<ParseCase> {};

TEST_P(LogLevelParseTest, ConstructorStoresLow32BitsOfStrtolValue) {
  // No case expects 777, so even those expecting 0 fail if the constructor leaves the level alone.
  setLogLevel(777);  // whatever was there before is replaced
  setProperty(GetParam().property);
  tovraQos qos(-1);
  EXPECT_EQ(logLevel(), GetParam().expected);
}

// Parsing is decimal, so "0x1" stops at the x and gives 0. With a 64-bit long, 4294967297 is 2^32
// + 1 and keeps 1, while 2147483648 is 2^31 and becomes the smallest int. Values too large for a
// long saturate: the maximum has its low 32 bits all set, giving -1, and the minimum has them
// clear, giving 0.
INSTANTIATE_TEST_SUITE_P(
    Values, LogLevelParseTest,
    ::testing::Values(ParseCase{std::nullopt, 0}, ParseCase{"", 0},
                      ParseCase{"0", 0}, ParseCase{"1", 1}, ParseCase{"2", 2},
                      ParseCase{"-1", -1}, ParseCase{"abc", 0},
                      ParseCase{" 12xyz", 12}, ParseCase{"\t+7", 7},
                      ParseCase{"0x1", 0}, ParseCase{"4294967296", 0},
                      ParseCase{"4294967297", 1},
                      ParseCase{"2147483648", -2147483647 - 1},
                      ParseCase{"99999999999999999999", -1},
                      ParseCase{"-99999999999999999999", 0},
                      ParseCase{std::string(91, '9'), -1}));

using LogLevelTest = TovraTest;

TEST_F(LogLevelTest, AsksForTheKeyWithDefaultZero) {
  tovraQos qos(-1);
  const auto queries = PropertyScript::instance().queries();
  // One construction makes exactly one query.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].key, "debug.tovra.loglevel");
  EXPECT_EQ(queries[0].defaultValue, "0");
}

TEST_F(LogLevelTest, EveryConstructionRefreshesForAllSessions) {
  setProperty("1");
  const int fd = openFakeDevice();
  tovraQos first(fd);
  ASSERT_EQ(logLevel(), 1);
  setProperty("0");
  // Has no device and sends nothing; it is built only so that its constructor lowers the shared
  // level.
  tovraQos second(-1);
  EXPECT_EQ(logLevel(), 0);
  ASSERT_EQ(first.createQoS(), 0);
  EXPECT_THAT(logged(), IsEmpty()) << "the older session is silenced too";
  EXPECT_EQ(first.deleteQoS(), 0);
}

TEST_F(LogLevelTest, CallerSetValueHoldsUntilNextConstruction) {
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  setLogLevel(1);
  ASSERT_EQ(qos.createQoS(), 0);
  EXPECT_EQ(logged().size(), 1u);
  tovraQos other(-1);  // the property is unset: back to 0
  // Drops the create line logged while the level was 1, so the final check sees only what came
  // after the reset.
  clearLog();
  EXPECT_EQ(qos.activateQoS(), 0);
  EXPECT_EQ(qos.deleteQoS(), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(LogLevelTest, AnyNonZeroValueGivesTheSameLines) {
  std::vector<std::vector<LogLine>> runs;
  for (const int level : {1, 2, -1, -2147483647 - 1}) {
    clearLog();
    // The lines contain the id, so each run must start from the same one to be comparable.
    driver().setNextQosId(9);
    setProperty(std::to_string(level));
    tovraQos* qos = TovraQoS_createQoS();
    ASSERT_NE(qos, nullptr);
    ASSERT_EQ(TovraQoS_setThread(qos, 1), 0);
    ASSERT_EQ(TovraQoS_activateQoS(qos), 0);
    ASSERT_EQ(TovraQoS_deleteQoS(qos), 0);
    runs.push_back(logged());
  }
  // One line each for the create, the activation's parameters, the accepted request and the
  // delete.
  ASSERT_EQ(runs[0].size(), 4u);
  for (const auto& run : runs) EXPECT_EQ(run, runs[0]);
}

TEST_F(LogLevelTest, ErrorLinesIgnoreTheLevel) {
  tovraQos qos(-1);
  ASSERT_EQ(logLevel(), 0);
  EXPECT_EQ(qos.setThread(-5), -EINVAL);
  EXPECT_EQ(logged().size(), 1u);
}

// Every line that exists, with its priority and its trailing newline.
TEST_F(LogLevelTest, CatalogueFormatsAndPriorities) {
  driver().setNextQosId(1);
  setProperty("1");
  driver().failOpen(ENOENT);
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);
  // Disarms the open fault so that the next create can succeed.
  driver().failOpen(0);
  tovraQos* qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  EXPECT_EQ(TovraQoS_setScenarioHint(qos, 9), -EINVAL);
  // The setter accepts a CPU boost while the thread set is empty; the rule is enforced at
  // activation, which refuses it on the next line.
  EXPECT_EQ(TovraQoS_setCPUBoostValue(qos, 10), 0);
  EXPECT_EQ(TovraQoS_activateQoS(qos), -EINVAL);
  EXPECT_EQ(TovraQoS_setThread(qos, -1), -EINVAL);
  EXPECT_EQ(TovraQoS_unsetThread(qos, 4), -ENOENT);
  const int32_t one = 4;
  // The batch form answers -1 rather than -ENOENT and logs twice: the line of the single form,
  // then one that ends in "in QoS".
  EXPECT_EQ(TovraQoS_unsetThreads(qos, &one, 1), -1);
  EXPECT_EQ(TovraQoS_setThreads(qos, nullptr, 0), -EINVAL);
  // One more than the 32 threads that a request holds.
  const int32_t many[33] = {};
  EXPECT_EQ(TovraQoS_setThreads(qos, many, 33), -EINVAL);
  // With a thread in the set, the CPU boost of 10 from earlier becomes acceptable and the
  // activation goes through.
  EXPECT_EQ(TovraQoS_setThread(qos, 4), 0);
  EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
  driver().failCommand(device::QOS_IOC_REQUEST, EIO);
  // The parameters are logged before the command is sent, so a refused request still leaves that
  // line ahead of its error.
  EXPECT_EQ(TovraQoS_activateQoS(qos), EIO);
  driver().failCommand(device::QOS_IOC_DELETE, EIO);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  qos = TovraQoS_createQoS();
  ASSERT_NE(qos, nullptr);
  // The delete fault outlives the session it was armed for and must be cleared to get the success
  // line.
  driver().failCommand(device::QOS_IOC_DELETE, 0);
  EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  driver().failCommand(device::QOS_IOC_CREATE, EIO);
  EXPECT_EQ(TovraQoS_createQoS(), nullptr);

  std::vector<std::pair<int, std::string>> seen;
  // Keeps the format rather than the finished text, so the list below doesn't depend on ids or
  // errno wording.
  for (const LogLine& line : logged()) {
    EXPECT_EQ(line.tag, "tovra");
    seen.emplace_back(line.priority, line.format);
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {kError, "open tovra device node fail, errno(%d/%s)\n"},
      {kInfo, "create qos success, qos_id=%lx\n"},
      {kError, "Unknown hint value: %d"},
      {kError, "Set CPU Boost without given threads is not allowed\n"},
      {kError, "Invalid thread ID: %d"},
      {kError, "Thread %d not found"},
      {kError, "Thread %d not found"},
      {kError, "Thread %d not found in QoS"},
      {kError, "Invalid thread count"},
      {kError, "Threads count exceeds the limit"},
      {kInfo,
       "%s(id:%lx) called with hint: %d, cpu boost: %d, ddr_boost: %d, "
       "threads(%zu): %s\n"},
      {kInfo, "request qos success, qos_id=%lx\n"},
      {kInfo,
       "%s(id:%lx) called with hint: %d, cpu boost: %d, ddr_boost: %d, "
       "threads(%zu): %s\n"},
      {kError, "request qos fail(%s)\n"},
      {kError, "delete qos fail(%s)\n"},
      {kInfo, "create qos success, qos_id=%lx\n"},
      {kInfo, "delete qos success, qos_id=%lx\n"},
      {kError, "create qos fail(%s)\n"},
  };
  EXPECT_EQ(seen, expected);
}

// 91 characters, the most a property holds: the last one still counts.
TEST_F(LogLevelTest, ValueOfTheFullLengthIsReadToItsLastCharacter) {
  // Ninety zeros and a 7 make 91 characters; losing the last one would give 0.
  setProperty(std::string(90, '0') + "7");
  { tovraQos session(-1); }
  EXPECT_EQ(logLevel(), 7);
}

// A property_get that writes all 92 bytes without a terminator: the library
// reads 91 of them and never past its buffer (ASan would see it).
TEST_F(LogLevelTest, PropertyFillingTheWholeBufferIsCutAt91) {
  // The 9 is byte 92. Reading it would make the level 9, so 0 shows that the cut came before it.
  PropertyScript::instance().setRawBuffer(std::string(91, '0') + "9");
  { tovraQos session(-1); }
  EXPECT_EQ(logLevel(), 0);
  PropertyScript::instance().setRawBuffer(std::string(92, '1'));
  { tovraQos session(-1); }
  EXPECT_EQ(logLevel(), -1) << "91 ones saturate; the low 32 bits are all 1";
}

}  // namespace
}  // namespace tovra::testing
