// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the shipped library against the floor: what a caller would
// pay writing the same request by hand.
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "device/qos_protocol.h"
#include "tovra/tovra_qos.h"

namespace {

using tovra::bench::DriverCost;

void setLogLevel(int level) {
  __atomic_store_n(&gLogLevel, level, __ATOMIC_RELAXED);
}

// A session on the benchmark driver, created and deleted around a benchmark.
class Session {
 public:
  explicit Session(int threadIds) : mQos(tovra::bench::openDevice()) {
    mQos.createQoS();
    for (int i = 0; i < threadIds; ++i) mQos.setThread(1000 + i * 7);
    setLogLevel(0);
  }
  ~Session() { mQos.deleteQoS(); }
  tovraQos& qos() { return mQos; }

 private:
  tovraQos mQos;
};

// Activation: Args = {thread IDs, log level, driver cost}.
void BM_Activate(benchmark::State& state) {
  tovra::bench::setDriverCost(static_cast<DriverCost>(state.range(2)));
  Session session(static_cast<int>(state.range(0)));
  setLogLevel(static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(session.qos().activateQoS());
  setLogLevel(0);
}

// The floor: clear a record, copy the IDs under an uncontended mutex, fill
// the record and issue the same ioctl. Args = {thread IDs, driver cost}.
void BM_Floor(benchmark::State& state) {
  tovra::bench::setDriverCost(static_cast<DriverCost>(state.range(1)));
  const int fd = tovra::bench::openDevice();
  const int count = static_cast<int>(state.range(0));
  int32_t ids[QOS_MAX_THREADS];
  for (int i = 0; i < count; ++i) ids[i] = 1000 + i * 7;
  std::mutex mutex;
  for (auto _ : state) {
    tovra::device::QosRequest request;
    std::memset(&request, 0, sizeof(request));
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::memcpy(request.threads, ids, count * sizeof(ids[0]));
    }
    request.qos_id = 1;
    request.ddr_boost = 100;
    request.cpu_boost = 90;
    request.thread_count = static_cast<uint16_t>(count);
    benchmark::DoNotOptimize(
        ioctl(fd, tovra::device::QOS_IOC_REQUEST, &request));
  }
  close(fd);
}

void activationArgs(benchmark::internal::Benchmark* b) {
  for (const int cost : {0, 1})
    for (const int level : {0, 1})
      for (const int ids : {0, 1, 32}) b->Args({ids, level, cost});
  b->ArgNames({"ids", "log", "syscall"});
}
void floorArgs(benchmark::internal::Benchmark* b) {
  for (const int cost : {0, 1})
    for (const int ids : {0, 1, 32}) b->Args({ids, cost});
  b->ArgNames({"ids", "syscall"});
}
BENCHMARK(BM_Activate)->Apply(activationArgs);
BENCHMARK(BM_Floor)->Apply(floorArgs);

// Thread set on a set of N IDs: the operation and its inverse, so that the
// fill stays the same. Add and remove in the middle of the set.
void BM_SetUnsetThread(benchmark::State& state) {
  const int fill = static_cast<int>(state.range(0));
  tovraQos qos(-1);
  for (int i = 0; i < fill; ++i) qos.setThread(i * 2);
  const int32_t middle = fill + (fill % 2 == 0 ? 1 : 0);  // not in the set
  for (auto _ : state) {
    benchmark::DoNotOptimize(qos.setThread(middle));
    benchmark::DoNotOptimize(qos.unsetThread(middle));
  }
}
BENCHMARK(BM_SetUnsetThread)->Arg(0)->Arg(16)->Arg(31);

void BM_SetThreadFullSet(benchmark::State& state) {
  tovraQos qos(-1);
  for (int i = 0; i < QOS_MAX_THREADS; ++i) qos.setThread(i);
  for (auto _ : state) benchmark::DoNotOptimize(qos.setThread(5));
}
BENCHMARK(BM_SetThreadFullSet);

void BM_GetThreadCount(benchmark::State& state) {
  tovraQos qos(-1);
  for (int i = 0; i < state.range(0); ++i) qos.setThread(i);
  for (auto _ : state) benchmark::DoNotOptimize(qos.getThreadCount());
}
BENCHMARK(BM_GetThreadCount)->Arg(0)->Arg(16)->Arg(31)->Arg(32);

void BM_SetUnsetThreadsBatch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  tovraQos qos(-1);
  std::vector<int32_t> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = 100 + i;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qos.setThreads(ids.data(), count));
    benchmark::DoNotOptimize(qos.unsetThreads(ids.data(), count));
  }
}
BENCHMARK(BM_SetUnsetThreadsBatch)->Arg(1)->Arg(16)->Arg(32);

void BM_GetThreadsStr(benchmark::State& state) {
  tovraQos qos(-1);
  for (int i = 0; i < QOS_MAX_THREADS; ++i) qos.setThread(100000 + i);
  for (auto _ : state) benchmark::DoNotOptimize(qos.getThreadsStr());
}
BENCHMARK(BM_GetThreadsStr);

void BM_CreateDelete(benchmark::State& state) {
  tovra::bench::setDriverCost(DriverCost::kNone);
  for (auto _ : state) {
    tovraQos* qos = TovraQoS_createQoS();
    benchmark::DoNotOptimize(TovraQoS_deleteQoS(qos));
  }
}
BENCHMARK(BM_CreateDelete);

// Contention: every benchmark thread runs the same mix of thread-set
// operations and activations, on one shared session or on its own.
std::unique_ptr<Session> gShared;

void contendedMix(tovraQos& qos, int32_t self) {
  qos.setThread(self);
  benchmark::DoNotOptimize(qos.getThreadCount());
  benchmark::DoNotOptimize(qos.activateQoS());
  qos.unsetThread(self);
}

void BM_ContentionShared(benchmark::State& state) {
  tovra::bench::setDriverCost(DriverCost::kNone);
  if (state.thread_index() == 0) gShared = std::make_unique<Session>(1);
  // Google Benchmark starts the timed loops of all threads together, after
  // this setup on thread 0.
  for (auto _ : state)
    contendedMix(gShared->qos(), 5000 + state.thread_index());
  state.SetItemsProcessed(state.iterations() * 4);
  if (state.thread_index() == 0) gShared.reset();
}
BENCHMARK(BM_ContentionShared)->ThreadRange(1, 8)->UseRealTime();

void BM_ContentionSeparate(benchmark::State& state) {
  tovra::bench::setDriverCost(DriverCost::kNone);
  Session own(1);
  for (auto _ : state) contendedMix(own.qos(), 5000 + state.thread_index());
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ContentionSeparate)->ThreadRange(1, 8)->UseRealTime();

// Prints the library's time over the floor's for each configuration, next
// to the usual console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: a report written to a file stays plain text.
  RatioReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      mTimes[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const int cost : {0, 1}) {
      for (const int level : {0, 1}) {
        for (const int ids : {0, 1, 32}) {
          const std::string suffix = "ids:" + std::to_string(ids);
          const auto library = mTimes.find("BM_Activate/" + suffix +
                                           "/log:" + std::to_string(level) +
                                           "/syscall:" + std::to_string(cost));
          const auto floor = mTimes.find("BM_Floor/" + suffix +
                                         "/syscall:" + std::to_string(cost));
          if (library == mTimes.end() || floor == mTimes.end()) continue;
          if (!header) {
            printf("\nactivation over the floor (real time):\n");
            printf("%-8s %-4s %-4s %12s %12s %8s\n", "driver", "ids", "log",
                   "library ns", "floor ns", "ratio");
            header = true;
          }
          printf("%-8s %-4d %-4d %12.1f %12.1f %8.3f\n",
                 cost ? "syscall" : "instant", ids, level, library->second,
                 floor->second, library->second / floor->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> mTimes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
