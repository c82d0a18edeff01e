// Cost of the task manager per task: adding 100,000 trivial tasks by key,
// wiring them, releasing them and running them on a pool of 4 threads, as
// chains and as a wide fan-out. "per_task" is wall time per task.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"

namespace torvy::base {
namespace {

constexpr int kTasks = 100'000;
constexpr int kThreads = 4;

const std::vector<TaskOptions>& AllOptions() {
  static const auto* options = [] {
    auto* all = new std::vector<TaskOptions>();
    for (int i = 0; i < kTasks; ++i) {
      all->push_back({.key = {"lint", "job" + std::to_string(i), std::nullopt},
                      .name = "job"});
    }
    return all;
  }();
  return *options;
}

std::shared_ptr<boost::asio::thread_pool> Pool() {
  static auto pool = std::make_shared<boost::asio::thread_pool>(kThreads);
  return pool;
}

enum class Reporter { kNull, kStatus };

// Adds the tasks; `wire` links task i to its prerequisite, if any.
template <typename Wire>
void RunBatch(benchmark::State& state, Reporter reporter_kind, Wire wire) {
  const auto& options = AllOptions();
  std::atomic<int> runs = 0;
  for (auto _ : state) {
    NullStatusReporter null_reporter;
    StatusReporter status_reporter;
    AbstractStatusReporter* reporter = &null_reporter;
    if (reporter_kind == Reporter::kStatus) reporter = &status_reporter;
    TaskManager manager(reporter);
    std::vector<std::shared_ptr<TaskContextBase>> tasks;
    tasks.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(manager.AddTask(options[i], [&runs] {
        runs.fetch_add(1, std::memory_order_relaxed);
      }));
      if (int prerequisite = wire(i); prerequisite >= 0) {
        tasks[prerequisite]->AddDependency(tasks[i]);
      }
    }
    TaskExecutor executor(Pool(), nullptr);
    executor.Execute(manager);
    executor.Wait();
  }
  if (runs != kTasks * static_cast<int>(state.iterations())) {
    state.SkipWithError("not every task ran");
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["per_task"] =
      benchmark::Counter(kTasks, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}

// state.range(0) chains of equal length.
void BM_Chains(benchmark::State& state) {
  const int length = kTasks / static_cast<int>(state.range(0));
  RunBatch(state, static_cast<Reporter>(state.range(1)),
           [length](int i) { return i % length == 0 ? -1 : i - 1; });
}
BENCHMARK(BM_Chains)
    ->ArgNames({"chains", "status_reporter"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({10'000, 0})
    ->Args({100, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One root released by Execute, then 99,999 dependents released at once by
// its worker.
void BM_FanOut(benchmark::State& state) {
  RunBatch(state, static_cast<Reporter>(state.range(0)),
           [](int i) { return i == 0 ? -1 : 0; });
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"status_reporter"})
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 100,000 independent tasks, all released by Execute.
void BM_Independent(benchmark::State& state) {
  RunBatch(state, Reporter::kNull, [](int) { return -1; });
}
BENCHMARK(BM_Independent)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::base
