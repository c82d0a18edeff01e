// A lint graph over 10,000 unchanged files: cold (every target linted by a
// trivial batching linter) against warm (every target a disk hit), and the
// per-target parts of a warm run: the scan and hash, and the disk read. A
// warm run where the linter refuses one file (a syntax error, taking half a
// second as Prettier's start does) is timed against the plain warm run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/cache/benchmark_repo.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using Cache = LintResultsFactoryCache;

constexpr int kFiles = testing::kBenchmarkFiles;

// The fake's output for each target, or a failure that takes its time on a
// file holding "BROKEN".
constexpr char kFake[] =
    "#!/bin/sh\nfor f; do echo \"$f:1:1: E1 x\"; done\nexit 1\n";
constexpr char kFakeRefusingBroken[] =
    "#!/bin/sh\n"
    "for f; do\n"
    "  if grep -q BROKEN \"$f\"; then\n"
    "    sleep 0.5; echo \"$f: SyntaxError\" >&2; exit 2\n"
    "  fi\n"
    "done\n"
    "for f; do echo \"$f:1:1: E1 x\"; done\nexit 1\n";

std::string Numbered(int i) { return "x = " + std::to_string(i) + "\n"; }

struct Setup {
  explicit Setup(const std::function<std::string(int)>& content = Numbered,
                 const std::string& script = kFake)
      : bench("bench-cache-", content, script) {
    app = std::make_unique<context::AppContext>(
        context::TryPreparePaths(bench.repo, bench.dir.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
    SessionOptions options;
    options.skip_upstream = true;
    options.cache_enabled = true;
    session = std::make_shared<SessionContext>(*app, options);
    session->environment_.Set("PATH", bench.search_path());
    const Linter* linter =
        session->GetLintContext()->linters().find("fake")->second.get();
    for (const std::string& path : bench.paths) {
      LinterQueryResult query;
      query.linter = linter;
      query.path = base::RelativePath(path);
      query.file_group_name = "python";
      queries.push_back(std::move(query));
    }
  }

  std::shared_ptr<Cache> NewCache(const std::string& name) const {
    return std::make_shared<Cache>(
        base::AbsolutePath(bench.dir.path() / "results" / name));
  }

  std::shared_ptr<ExecutionContext> NewExecution() const {
    return ExecutionContext::Create(*session->GetLintContext(), {},
                                    bench.repo.string(), session, "", false, 1);
  }

  // One run of a session: its progress starts empty, as a new session's.
  size_t RunGraph(Cache& cache) const {
    session->status_reporter_ = std::make_shared<base::StatusReporter>();
    auto execution = NewExecution();
    auto aggregate = cache.MakeLintTasks(execution, queries, nullptr, nullptr);
    base::TaskExecutor executor(8, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    return base::Output<std::vector<Cache::Result>>(aggregate)->size();
  }

  testing::BenchmarkRepo bench;
  std::unique_ptr<context::AppContext> app;
  std::shared_ptr<SessionContext> session;
  std::vector<LinterQueryResult> queries;
};

Setup& Shared() {
  // The per-target decision records would time the terminal, not the cache.
  spdlog::set_level(spdlog::level::warn);
  // Never destroyed, but its files go at exit instead of piling up in the
  // user's temporary root.
  static Setup* setup = [] {
    auto* made = new Setup();
    std::atexit([] { Shared().bench.dir.Cleanup(); });
    return made;
  }();
  return *setup;
}

// CPU seconds of the whole process, every thread: under a loaded machine
// the wall time says more about the neighbours than about the graph.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}

void BM_GraphCold(benchmark::State& state) {
  Setup& setup = Shared();
  int round = 0;
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    auto cache = setup.NewCache("cold" + std::to_string(round++));
    if (setup.RunGraph(*cache) != kFiles) state.SkipWithError("lost results");
  }
  state.counters["all_threads_cpu_ms"] =
      (ProcessCpuSeconds() - cpu) * 1000 / state.iterations();
}
BENCHMARK(BM_GraphCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GraphWarm(benchmark::State& state) {
  Setup& setup = Shared();
  auto cache = setup.NewCache("warm");
  setup.RunGraph(*cache);
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    if (setup.RunGraph(*cache) != kFiles) state.SkipWithError("lost results");
  }
  state.counters["all_threads_cpu_ms"] =
      (ProcessCpuSeconds() - cpu) * 1000 / state.iterations();
}
BENCHMARK(BM_GraphWarm)->Unit(benchmark::kMillisecond)->Iterations(5);

// One file of the 10,000 fails; the yardstick is BM_GraphWarm's run with
// none, in the same process: read the ratio of the two.
Setup& SharedWithABrokenFile() {
  static Setup* setup = [] {
    auto* made = new Setup(
        [](int i) { return i == 0 ? std::string("BROKEN(\n") : Numbered(i); },
        kFakeRefusingBroken);
    std::atexit([] { SharedWithABrokenFile().bench.dir.Cleanup(); });
    return made;
  }();
  return *setup;
}

void BM_GraphWarmOneFileFails(benchmark::State& state) {
  Shared();  // the same log level
  Setup& setup = SharedWithABrokenFile();
  auto cache = setup.NewCache("warm-failing");
  setup.RunGraph(*cache);
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    // Every result but the broken file's, whose task fails.
    if (setup.RunGraph(*cache) != kFiles - 1) {
      state.SkipWithError("lost results");
    }
  }
  state.counters["all_threads_cpu_ms"] =
      (ProcessCpuSeconds() - cpu) * 1000 / state.iterations();
}
BENCHMARK(BM_GraphWarmOneFileFails)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The scan tasks alone: key and content hash of every target.
void BM_ScanAndHash(benchmark::State& state) {
  Setup& setup = Shared();
  auto cache = setup.NewCache("scan");
  for (auto _ : state) {
    auto execution = setup.NewExecution();
    for (const auto& chunk : Cache::MakeBuckets(*execution, setup.queries)) {
      cache->MakeIncludeScan(execution, chunk, nullptr);
    }
    base::TaskExecutor executor(8, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanAndHash)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reading and parsing every stored entry on one thread.
void BM_DiskRead(benchmark::State& state) {
  Setup& setup = Shared();
  auto cache = setup.NewCache("read");
  setup.RunGraph(*cache);
  std::vector<base::DiskLru::Key> keys;
  for (const auto& bucket : fs::directory_iterator(cache->disk_lru().root())) {
    for (const auto& entry : fs::directory_iterator(bucket.path())) {
      std::array<uint8_t, 16> none{};
      base::DiskLru::Key key{base::ContentHash::Of(none),
                             base::ContentHash::Of(none)};
      key.bucket.hex = bucket.path().filename().string();
      key.entry.hex = entry.path().filename().string();
      keys.push_back(std::move(key));
    }
  }
  for (auto _ : state) {
    for (const auto& key : keys) {
      proto::v1::CheckToolResult stored;
      stored.ParseFromString(cache->disk_lru().Get(key).value_or(""));
      benchmark::DoNotOptimize(stored);
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_DiskRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace torvy::cli::lint
