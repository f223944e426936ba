// SPDX-License-Identifier: Apache-2.0
// The thread set: single and batch rules, the 32-ID limit and their lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <ostream>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks adding and removing thread IDs on a session built with descriptor -1, through both the
// entry points and the methods. The fixture gives each test its own session and a way to fill it;
// between them the tests compare return codes, the IDs or count left, and the log lines in order.
// Two tables, one for batches added to a partly filled set and one for batches removed, each feed
// a parameterised test. A batch to add is measured by its number of entries before their values
// matter, while a single call looks at the sign of its ID first.
class ThreadSetTest : public TovraTest {
 protected:
  // Fills the set with 1000, 1001, ... up to `count` IDs; clears the log.
  void fill(int count) {
    // A failed ASSERT_EQ leaves only this helper, not the calling test, which would go on with a
    // partly filled set.
    for (int i = 0; i < count; ++i) ASSERT_EQ(mQos.setThread(1000 + i), 0);
    ASSERT_EQ(mQos.getThreadCount(), count);
    clearLog();
  }

  tovraQos mQos{-1};
};

// errorLine takes the format and the finished text, so a match needs both: for -3 the format keeps
// its "%d" and the text ends in "-3".
LogLine invalidId(int tid) {
  return errorLine("Invalid thread ID: %d",
                   "Invalid thread ID: " + std::to_string(tid));
}
LogLine notFound(int tid) {
  return errorLine("Thread %d not found",
                   "Thread " + std::to_string(tid) + " not found");
}
LogLine notFoundInQos(int tid) {
  return errorLine("Thread %d not found in QoS",
                   "Thread " + std::to_string(tid) + " not found in QoS");
}
const LogLine kLimit = errorLine("Threads count exceeds the limit",
                                 "Threads count exceeds the limit");
const LogLine kBadCount =
    errorLine("Invalid thread count", "Invalid thread count");

TEST_F(ThreadSetTest, NewSessionIsEmpty) {
  EXPECT_EQ(TovraQoS_getThreadCount(&mQos), 0);
  EXPECT_EQ(TovraQoS_unsetThread(&mQos, 5), -ENOENT);
  EXPECT_THAT(logged(), ElementsAre(notFound(5)));
}

// 0 and INT_MAX are the two ends of the accepted range. Removing -1 gives -EINVAL and the
// invalid-ID line, not "not found", so the sign is tested before the lookup.
TEST_F(ThreadSetTest, ValidAndInvalidSingleIds) {
  EXPECT_EQ(TovraQoS_setThread(&mQos, 0), 0);
  EXPECT_EQ(TovraQoS_setThread(&mQos, INT_MAX), 0);
  EXPECT_EQ(TovraQoS_setThread(&mQos, -1), -EINVAL);
  EXPECT_EQ(TovraQoS_setThread(&mQos, INT_MIN), -EINVAL);
  EXPECT_EQ(TovraQoS_unsetThread(&mQos, -1), -EINVAL);
  EXPECT_EQ(mQos.getThreadCount(), 2);
  EXPECT_THAT(logged(),
              ElementsAre(invalidId(-1), invalidId(INT_MIN), invalidId(-1)));
}

// Adding a present ID succeeds without counting it again, so one removal is enough to empty the
// set.
TEST_F(ThreadSetTest, AddingTwiceCountsOnce) {
  EXPECT_EQ(mQos.setThread(8), 0);
  EXPECT_EQ(mQos.setThread(8), 0);
  EXPECT_EQ(mQos.getThreadCount(), 1);
  EXPECT_EQ(mQos.unsetThread(8), 0);
  EXPECT_EQ(mQos.getThreadCount(), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

// The order is numeric; as text, "300" would come before "7". The removals then take one ID from
// the middle, the last and the first, and the rest must close up in order.
TEST_F(ThreadSetTest, KeptInAscendingOrder) {
  for (const int tid : {300, 7, 42, 0, 8, 41})
    ASSERT_EQ(mQos.setThread(tid), 0);
  EXPECT_EQ(mQos.getThreadsStr(), "0,7,8,41,42,300");
  ASSERT_EQ(mQos.unsetThread(8), 0);
  ASSERT_EQ(mQos.unsetThread(300), 0);
  ASSERT_EQ(mQos.unsetThread(0), 0);
  EXPECT_EQ(mQos.getThreadsStr(), "7,41,42");
}

// The order of the tests inside setThread shows here: -3 is refused for its sign even when the set
// is full, and 1000 is refused for lack of room although it is present. Removing 1010 frees the
// one slot that 5 then takes.
TEST_F(ThreadSetTest, FullSetRefusesEvenPresentIds) {
  fill(QOS_MAX_THREADS);
  EXPECT_EQ(mQos.setThread(5), -EINVAL);
  EXPECT_EQ(mQos.setThread(1000), -EINVAL) << "capacity is tested first";
  EXPECT_EQ(mQos.setThread(-3), -EINVAL);
  EXPECT_THAT(logged(), ElementsAre(kLimit, kLimit, invalidId(-3)));
  EXPECT_EQ(mQos.unsetThread(1010), 0);
  EXPECT_EQ(mQos.setThread(5), 0);
  EXPECT_EQ(mQos.getThreadCount(), QOS_MAX_THREADS);
}

// The null pointer would crash the test if the count were not refused before the entries are read.
// Three counts with two calls each give the six lines.
TEST_F(ThreadSetTest, BatchCountBelowOneReadsNothing) {
  for (const int count : {0, -4, INT_MIN}) {
    EXPECT_EQ(mQos.setThreads(nullptr, count), -EINVAL);
    EXPECT_EQ(mQos.unsetThreads(nullptr, count), -EINVAL);
  }
  EXPECT_EQ(mQos.getThreadCount(), 0);
  EXPECT_EQ(logged().size(), 6u);
  for (const LogLine& line : logged()) EXPECT_EQ(line, kBadCount);
}

// One row: how many IDs are present beforehand, the batch to add, and the result, count and log
// lines expected afterwards.
struct CapacityCase {
  const char* name;
  int filled;  // IDs 1000.. already in the set
  std::vector<int32_t> batch;
  int result;
  int countAfter;
  std::vector<LogLine> lines;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class BatchCapacityTest : public ThreadSetTest,
                          public ::testing::WithParamInterface<CapacityCase> {};

// Room is reckoned as present IDs plus batch entries, whatever those entries are. A repeated,
// present or negative entry therefore needs a slot during the test, even though it adds nothing to
// the final count.
TEST_P(BatchCapacityTest, EachEntryTakesASlot) {
  const CapacityCase& c = GetParam();
  fill(c.filled);
  EXPECT_EQ(mQos.setThreads(c.batch.data(), static_cast<int>(c.batch.size())),
            c.result);
  EXPECT_EQ(mQos.getThreadCount(), c.countAfter);
  EXPECT_THAT(logged(), ElementsAreArray(c.lines));
}

std::vector<int32_t> range(int first, int count) {
  std::vector<int32_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// With 30 present, three entries make 33 and the whole batch is refused with one limit line, even
// when all are present or negative. {5, 5} makes exactly 32, passes, and adds one ID, giving 31.
// In "MixedEntries" 28 + 4 is also 32: 1000 is already there, -1 is logged and skipped, and 9 is
// added once, so the count is 29 and the result is still 0.
INSTANTIATE_TEST_SUITE_P(
    Batches, BatchCapacityTest,
    ::testing::Values(
        CapacityCase{
            "ThirtyThreeOnEmpty", 0, range(0, 33), -EINVAL, 0, {kLimit}},
        CapacityCase{"ThreeIntoTwoFreeAllPresent",
                     30,
                     {1000, 1001, 1002},
                     -EINVAL,
                     30,
                     {kLimit}},
        CapacityCase{"ThreeIntoTwoFreeAllNegative",
                     30,
                     {-1, -2, -3},
                     -EINVAL,
                     30,
                     {kLimit}},
        CapacityCase{"DuplicateNewEntry", 30, {5, 5}, 0, 31, {}},
        CapacityCase{
            "MixedEntries", 28, {1000, -1, 9, 9}, 0, 29, {invalidId(-1)}},
        CapacityCase{"ExactlyTheFreeSlots", 29, {1, 2, 3}, 0, 32, {}},
        CapacityCase{"FullSetOneEntry", 32, {1000}, -EINVAL, 32, {kLimit}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSetTest, UnsetBatchHasNoUpperBound) {
  fill(QOS_MAX_THREADS);
  std::vector<int32_t> entries = range(1000, 32);
  // Each insertion lands after the earlier ones, so those stay put: the list starts 5000, 1000,
  // 1001, 5001, 1002, 1003, 5002. The last unknown ID goes in at index 21, and 32 + 8 gives the 40
  // entries passed below, more than a set can hold.
  for (int i = 0; i < 8; ++i) entries.insert(entries.begin() + 3 * i, 5000 + i);
  EXPECT_EQ(mQos.unsetThreads(entries.data(), 40), QOS_ERR_PARTIAL);
  EXPECT_EQ(mQos.getThreadCount(), 0);
  std::vector<LogLine> expected;
  // A miss in a batch leaves two lines, one from the single removal and one from the batch, in the
  // order of the entries.
  for (int i = 0; i < 8; ++i) {
    expected.push_back(notFound(5000 + i));
    expected.push_back(notFoundInQos(5000 + i));
  }
  EXPECT_THAT(logged(), ElementsAreArray(expected));
}

struct UnsetCase {
  const char* name;
  std::vector<int32_t> present;
  std::vector<int32_t> batch;
  int result;
  std::string setAfter;
  std::vector<LogLine> lines;
};

void PrintTo(const UnsetCase& c, std::ostream* os) { *os << c.name; }

class UnsetBatchTest : public ThreadSetTest,
                       public ::testing::WithParamInterface<UnsetCase> {};

// A failed entry changes the result but does not stop the loop or undo earlier removals.
TEST_P(UnsetBatchTest, EveryEntryIsProcessed) {
  const UnsetCase& c = GetParam();
  for (const int32_t tid : c.present) ASSERT_EQ(mQos.setThread(tid), 0);
  EXPECT_EQ(TovraQoS_unsetThreads(&mQos, c.batch.data(),
                                  static_cast<int>(c.batch.size())),
            c.result);
  EXPECT_EQ(mQos.getThreadsStr(), c.setAfter);
  EXPECT_THAT(logged(), ElementsAreArray(c.lines));
}

// In "RepeatedEntry" the first 3 is removed, so the second finds nothing and the batch reports
// failure although the set is now empty. A negative entry gets the invalid-ID line followed by the
// batch's own "not found in QoS". In the last row 2 comes after two failures and is still removed.
INSTANTIATE_TEST_SUITE_P(
    Batches, UnsetBatchTest,
    ::testing::Values(UnsetCase{"RepeatedEntry",
                                {3},
                                {3, 3},
                                -1,
                                "",
                                {notFound(3), notFoundInQos(3)}},
                      UnsetCase{"NegativeEntry",
                                {1},
                                {-2},
                                -1,
                                "1",
                                {invalidId(-2), notFoundInQos(-2)}},
                      UnsetCase{"AllPresent", {1, 2, 3}, {3, 1}, 0, "2", {}},
                      UnsetCase{"NonePresent",
                                {1},
                                {7, 8},
                                -1,
                                "1",
                                {notFound(7), notFoundInQos(7), notFound(8),
                                 notFoundInQos(8)}},
                      UnsetCase{"FailureDoesNotStopTheBatch",
                                {1, 2},
                                {1, -5, 9, 2},
                                -1,
                                "",
                                {invalidId(-5), notFoundInQos(-5), notFound(9),
                                 notFoundInQos(9)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadSetTest, NothingHereTouchesTheDeviceOrTheLevel) {
  setProperty("1");
  // Built after setProperty, unlike the fixture's session, which exists before the test body
  // starts.
  tovraQos qos(-1);
  ASSERT_EQ(qos.setThread(1), 0);
  const int32_t batch[] = {2, 3};
  ASSERT_EQ(qos.setThreads(batch, 2), 0);
  ASSERT_EQ(qos.unsetThreads(batch, 2), 0);
  ASSERT_EQ(qos.unsetThread(1), 0);
  EXPECT_THAT(logged(), IsEmpty()) << "success is never logged";
  EXPECT_THAT(driver().commands(), IsEmpty());
}

}  // namespace
}  // namespace tovra::testing
