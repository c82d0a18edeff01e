// A lint run over 10,000 queued files whose results are all in the result
// cache: the whole run (discovery, cache hits on the pool, collection and
// hold-the-line), and discovery alone.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/cache/benchmark_repo.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/result_restore.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

constexpr int kRunnerFiles = testing::kBenchmarkFiles;

void Git(const fs::path& repo, const std::string& args) {
  const std::string command = "git -C '" + repo.string() + "' " + args;
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

struct RunnerSetup {
  RunnerSetup() {
    Git(repo, "init -q -b main");
    std::ofstream(repo / ".gitignore") << ".torvy/*\n!.torvy/torvy.yaml\n";
    Git(repo, "add -A");
    Git(repo,
        "-c user.name=bench -c user.email=bench@example.invalid commit -q -m "
        "files");
    app = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo, bench.dir.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    SessionOptions options;
    options.skip_upstream = true;
    options.session_type = SessionType::kCli;
    session = std::make_shared<SessionContext>(*app, options);
    session->environment_.Set("PATH", bench.search_path());
    cache = std::make_shared<LintResultsFactoryCache>(
        base::AbsolutePath(bench.dir.path() / "results"));
    // Fill the cache once.
    Runner runner(cache, session, pool, nullptr);
    RunnerTestPeer::State(runner).to_lint_ = paths;
    runner.Lint();
  }

  // One finding in every tenth file.
  testing::BenchmarkRepo bench{
      "bench-runner-",
      [](int i) {
        return "x = " + std::to_string(i) + "\n" + (i % 10 == 0 ? "bad\n" : "");
      },
      "#!/bin/sh\nfound=0\nfor f; do grep -q bad \"$f\" && found=1; "
      "awk -v f=\"$f\" '/bad/ {print f \":\" NR \":1: BAD x\"}' \"$f\"; "
      "done\nexit $found\n"};
  const fs::path repo = bench.repo;
  std::vector<base::RelativePath> paths{bench.paths.begin(), bench.paths.end()};
  std::unique_ptr<context::AppContext> app;
  std::shared_ptr<SessionContext> session;
  std::shared_ptr<boost::asio::thread_pool> pool =
      std::make_shared<boost::asio::thread_pool>(8);
  std::shared_ptr<LintResultsFactoryCache> cache;
};

RunnerSetup& SharedRunner() {
  // The per-target cache records would time the terminal, not the runner.
  spdlog::set_level(spdlog::level::warn);
  // Never destroyed, but its files go at exit instead of piling up in the
  // user's temporary root.
  static RunnerSetup* setup = [] {
    auto* made = new RunnerSetup();
    std::atexit([] { SharedRunner().bench.dir.Cleanup(); });
    return made;
  }();
  return *setup;
}

// A whole run of a fresh runner: every result is a cache hit.
void BM_LintAllCached(benchmark::State& state) {
  RunnerSetup& setup = SharedRunner();
  for (auto _ : state) {
    Runner runner(setup.cache, setup.session, setup.pool, nullptr);
    RunnerTestPeer::State(runner).to_lint_ = setup.paths;
    runner.Lint();
    if (RunnerTestPeer::State(runner).current_results_.size() != kRunnerFiles) {
      state.SkipWithError("lost results");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRunnerFiles);
}
BENCHMARK(BM_LintAllCached)->Unit(benchmark::kMillisecond)->Iterations(5);

// Discovery alone: the linter queries, include scans and batches.
void BM_Discovery(benchmark::State& state) {
  RunnerSetup& setup = SharedRunner();
  for (auto _ : state) {
    Runner runner(setup.cache, setup.session, setup.pool, nullptr);
    RunnerTestPeer::State(runner).to_lint_ = setup.paths;
    BatchChannel channel;
    runner.ScanFilesystem(channel, "HEAD");
    benchmark::DoNotOptimize(channel.batches.size());
  }
  state.SetItemsProcessed(state.iterations() * kRunnerFiles);
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace torvy::cli::lint
