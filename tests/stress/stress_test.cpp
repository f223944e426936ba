// SPDX-License-Identifier: Apache-2.0
// Bounded concurrency stress. What is asserted is deterministic: results are
// checked against per-thread models, and every record and line afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tovra_test.h"

namespace tovra::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kOperationsPerThread = 3000;

std::set<int32_t> parseList(const std::string& text) {
  std::set<int32_t> ids;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) ids.insert(std::stoi(item));
  return ids;
}

// The record must be well formed on its own.
void expectWellFormed(const device::QosRequest& record) {
  ASSERT_LE(record.thread_count, QOS_MAX_THREADS);
  for (int i = 1; i < record.thread_count; ++i) {
    ASSERT_LT(record.threads[i - 1], record.threads[i]);
  }
  for (int i = 0; i < record.thread_count; ++i) ASSERT_GE(record.threads[i], 0);
  for (int i = record.thread_count; i < QOS_MAX_THREADS; ++i) {
    ASSERT_EQ(record.threads[i], 0);
  }
  ASSERT_EQ(record.reserved[0], 0);
  ASSERT_EQ(record.reserved[1], 0);
  ASSERT_LE(record.cpu_boost, 100);
  ASSERT_LE(record.ddr_boost, 100);
}

std::string listOf(const device::QosRequest& record) {
  std::string text;
  for (int i = 0; i < record.thread_count; ++i) {
    if (i != 0) text += ",";
    text += std::to_string(record.threads[i]);
  }
  return text;
}

using StressTest = TovraTest;

TEST_F(StressTest, OneSessionManyThreadsMatchesTheReplay) {
  setLogLevel(1);
  driver().setNextQosId(0xabc);
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  setLogLevel(1);  // construction read the unset property
  ASSERT_EQ(qos.createQoS(), 0);

  // Each thread owns 8 IDs of its own, so its results are predictable from
  // its own history, except an add that finds the shared set full.
  std::vector<std::set<int32_t>> models(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      std::set<int32_t>& model = models[t];
      auto ownId = [&] { return static_cast<int32_t>(t * 100 + random() % 8); };
      auto expect = [&](bool ok) {
        if (!ok) ++mismatches;
      };
      for (int op = 0; op < kOperationsPerThread; ++op) {
        switch (random() % 10) {
          case 0: {
            const int32_t id = ownId();
            const int result = qos.setThread(id);
            expect(result == 0 || result == -EINVAL);
            if (result == 0) model.insert(id);
            break;
          }
          case 1: {
            const int32_t id = ownId();
            const int result = qos.unsetThread(id);
            expect(result == (model.count(id) ? 0 : -ENOENT));
            model.erase(id);
            break;
          }
          case 2: {
            const int32_t batch[] = {ownId(), ownId(), -1, ownId()};
            const int result = qos.setThreads(batch, 4);
            expect(result == 0 || result == -EINVAL);
            if (result == 0) {
              for (const int32_t id : batch)
                if (id >= 0) model.insert(id);
            }
            break;
          }
          case 3: {
            const int32_t batch[] = {ownId(), ownId()};
            bool all = true;
            for (const int32_t id : batch) {
              if (model.count(id) == 0) all = false;
              model.erase(id);
            }
            expect(qos.unsetThreads(batch, 2) == (all ? 0 : QOS_ERR_PARTIAL));
            break;
          }
          case 4: {
            const int count = qos.getThreadCount();
            expect(count >= 0 && count <= QOS_MAX_THREADS);
            break;
          }
          case 5: {
            const auto value = static_cast<uint16_t>(random() % 102);
            expect(qos.setCPUBoostValue(value) == (value <= 100 ? 0 : -EINVAL));
            break;
          }
          case 6:
            qos.setDDRBoostValue(static_cast<uint16_t>(random() % 101));
            qos.setScenarioHint(static_cast<uint16_t>(random() % 4));
            break;
          case 7: {
            const std::string text = qos.getThreadsStr();
            expect(text.empty() || parseList(text).size() <= QOS_MAX_THREADS);
            break;
          }
          default: {
            const int result = qos.activateQoS();
            expect(result == 0 || result == -EINVAL);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);

  std::set<int32_t> replay;
  for (const auto& model : models) replay.insert(model.begin(), model.end());
  EXPECT_EQ(parseList(qos.getThreadsStr()), replay);
  EXPECT_EQ(qos.getThreadCount(), static_cast<int>(replay.size()));

  // Each thread's k-th info line describes its own k-th record.
  const std::regex infoPattern(
      "activateQoS\\(id:abc\\) called with hint: ([0-3]), cpu boost: "
      "(\\d+), ddr_boost: (\\d+), threads\\((\\d+)\\): ([0-9,]*)\n");
  const std::vector<LogLine> lines = logged();
  std::map<long, std::vector<const LogLine*>> infoByThread;
  for (const LogLine& line : lines) {
    if (line.priority == kInfo && line.text.rfind("activateQoS", 0) == 0) {
      infoByThread[line.thread].push_back(&line);
    }
  }
  std::map<long, std::vector<device::QosRequest>> recordsByThread;
  for (const CommandCall& call : driver().commands(device::QOS_IOC_REQUEST)) {
    expectWellFormed(call.request);
    EXPECT_EQ(call.request.qos_id, 0xabcu);
    recordsByThread[call.thread].push_back(call.request);
  }
  ASSERT_EQ(infoByThread.size(), recordsByThread.size());
  size_t checked = 0;
  for (const auto& [thread, records] : recordsByThread) {
    const auto& info = infoByThread[thread];
    ASSERT_EQ(info.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(info[i]->text, match, infoPattern))
          << info[i]->text;
      EXPECT_EQ(std::stoi(match[2]), records[i].cpu_boost);
      EXPECT_EQ(std::stoi(match[3]), records[i].ddr_boost);
      EXPECT_EQ(std::stoi(match[4]), records[i].thread_count);
      EXPECT_EQ(match[5].str(), listOf(records[i]));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(qos.deleteQoS(), 0);
}

TEST_F(StressTest, SessionsOnTheirOwnDescriptorsDoNotCrossTalk) {
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<tovraQos*> sessions(kThreads, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tovraQos* qos = TovraQoS_createQoS();
      sessions[t] = qos;
      if (qos == nullptr) return;
      for (int round = 0; round < kRounds; ++round) {
        const int32_t id = t * 1000 + round % 20;
        TovraQoS_setThread(qos, id);
        TovraQoS_setCPUBoostValue(qos, static_cast<uint16_t>(t + 1));
        TovraQoS_setDDRBoostValue(qos, static_cast<uint16_t>(t + 50));
        EXPECT_EQ(TovraQoS_activateQoS(qos), 0);
        if (round % 3 == 0) TovraQoS_unsetThread(qos, id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto opens = driver().opens();
  ASSERT_EQ(opens.size(), static_cast<size_t>(kThreads));
  std::set<int> fds;
  for (const OpenCall& open : opens) fds.insert(open.result);
  EXPECT_EQ(fds.size(), static_cast<size_t>(kThreads)) << "own descriptors";

  // A session's records carry its own id, values and IDs only.
  std::map<int, std::set<uint64_t>> idsSeenOnFd;
  for (const CommandCall& call : driver().commands(device::QOS_IOC_REQUEST)) {
    expectWellFormed(call.request);
    idsSeenOnFd[call.fd].insert(call.request.qos_id);
    const int owner = call.request.cpu_boost - 1;
    ASSERT_GE(owner, 0);
    ASSERT_LT(owner, kThreads);
    EXPECT_EQ(call.request.ddr_boost, owner + 50);
    for (int i = 0; i < call.request.thread_count; ++i) {
      EXPECT_EQ(call.request.threads[i] / 1000, owner);
    }
  }
  std::set<uint64_t> allIds;
  for (const auto& [fd, ids] : idsSeenOnFd) {
    EXPECT_EQ(ids.size(), 1u) << "one id per descriptor";
    allIds.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(allIds.size(), static_cast<size_t>(kThreads));
  for (tovraQos* qos : sessions) {
    ASSERT_NE(qos, nullptr);
    EXPECT_EQ(TovraQoS_deleteQoS(qos), 0);
  }
  EXPECT_TRUE(driver().openDeviceFds().empty());
}

TEST_F(StressTest, LogLevelFlipsWhileOthersActivateAndConstruct) {
  constexpr int kRounds = 400;
  setProperty("1");
  const int fd = openFakeDevice();
  tovraQos qos(fd);
  ASSERT_EQ(qos.createQoS(), 0);
  ASSERT_EQ(qos.setThread(77), 0);
  clearLog();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) setLogLevel(i % 2);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (t == 0) {
          tovraQos constructed(-1);  // stores the property's 1
        } else {
          EXPECT_EQ(qos.activateQoS(), 0);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  stop = true;
  flipper.join();

  const std::regex whole(
      "(activateQoS\\(id:1\\) called with hint: 0, cpu boost: 0, ddr_boost: "
      "0, threads\\(1\\): 77\n)|(request qos success, qos_id=1\n)");
  for (const LogLine& line : logged()) {
    EXPECT_EQ(line.priority, kInfo);
    EXPECT_TRUE(std::regex_match(line.text, whole)) << line.text;
  }
  EXPECT_EQ(driver().commands(device::QOS_IOC_REQUEST).size(),
            static_cast<size_t>(3 * kRounds));
  EXPECT_EQ(qos.deleteQoS(), 0);
}

}  // namespace
}  // namespace tovra::testing
