// A lint run over 10,000 queued files whose results are all in the result
// cache: the whole run (discovery, cache hits on the pool, collection and
// hold-the-line), and discovery alone.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/cache.h"
#include "torvy/cli/lint/result_restore.h"
#include "torvy/cli/lint/runner.h"
#include "torvy/cli/lint/session_context.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// Sizes the setup, the result check and the items count alike, so all three change together. With
// 10,000 files, the setup makes 1,000 that hold a finding.
constexpr int kFiles = 10'000;

constexpr char kConfig[] = R"yaml(version: 0.1
lint:
  definitions:
    - name: fake
      files: [python]
      commands:
        - name: lint
          output: regex
          run: fake ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
  enabled: [fake]
)yaml";

// Hooks is a template parameter so that the branch below is dropped when the type has no restore
// member; in a plain function the discarded branch would still have to compile.
template <typename Hooks = LintResultsFactoryCache::Hooks>
Hooks CacheHooks() {
  Hooks hooks;
  if constexpr (requires { hooks.restore; }) {
    hooks.restore = [](const Linter& linter, const base::AbsolutePath& root,
                       const base::RelativePath& path,
                       const std::string& group, const auto& stored) {
      return std::shared_ptr<const LintResultsFactory>(
          Deserialize(linter, root, path, group, stored));
    };
  }
  return hooks;
}

void Git(const fs::path& repo, const std::string& args) {
  // Only the repository path is quoted. The shell splits args, which lets one string carry several
  // git options.
  const std::string command = "git -C '" + repo.string() + "' " + args;
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

struct Setup {
  Setup() {
    // Also creates the repository directory itself, which git -C needs to exist.
    fs::create_directories(repo / ".torvy");
    fs::create_directories(dir.path() / "bin");
    setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
    setenv("TORVY_DOWNLOAD_CACHE", (dir.path() / "downloads").c_str(), 1);
    // Set before the first git call, so git does not read the user's own global configuration. The
    // commit below therefore passes its identity on the command line.
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    Git(repo, "init -q -b main");
    // The pattern ignores the directory's entries rather than the directory, since git cannot
    // re-include a file whose parent directory is excluded.
    std::ofstream(repo / ".gitignore") << ".torvy/*\n!.torvy/torvy.yaml\n";
    std::ofstream(repo / ".torvy" / "torvy.yaml") << kConfig;
    for (int i = 0; i < kFiles; ++i) {
      // Puts 500 files in each directory: i = 1234 gives d2/f1234.py, and the last directory is
      // d19.
      const std::string name = "d" + std::to_string(i / 500) + "/f" +
                               std::to_string(i) + ".py";
      fs::create_directories((repo / name).parent_path());
      // One finding in every tenth file.
      std::ofstream(repo / name) << "x = " << i << "\n"
                                 << (i % 10 == 0 ? "bad\n" : "");
      paths.emplace_back(name);
    }
    Git(repo, "add -A");
    Git(repo, "-c user.name=bench -c user.email=bench@example.invalid commit -q -m files");
    const fs::path script = dir.path() / "bin" / "fake";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\nfor f; do awk -v f=\"$f\" '/bad/ "
                             "{print f \":\" NR \":1: BAD x\"}' \"$f\"; "
                             "done\nexit 1\n";
    chmod(script.c_str(), 0755);
    app = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo, dir.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    SessionOptions options;
    options.skip_upstream = true;
    options.session_type = SessionType::kCli;
    session = std::make_shared<SessionContext>(*app, options);
    // Replaces PATH instead of extending it: the fake linter is found first, and the system
    // directories supply awk.
    session->environment_.Set("PATH",
                              (dir.path() / "bin").string() + ":/usr/bin:/bin");
    cache = std::make_shared<LintResultsFactoryCache>(
        base::AbsolutePath(dir.path() / "results"), CacheHooks());
    // Fill the cache once.
    Runner runner(cache, session, pool, nullptr);
    runner.to_lint_ = paths;
    // Runs the linter for real, after the files, script and PATH are in place; the timed runs
    // reuse this cache and leave the files unchanged.
    runner.Lint();
  }

  // Members are initialized in declaration order before the constructor body runs, so dir must
  // stay ahead of repo, which is built from its path.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("bench-runner-");
  const fs::path repo = dir.path() / "repo";
  std::vector<base::RelativePath> paths;
  std::unique_ptr<context::AppContext> app;
  std::shared_ptr<SessionContext> session;
  std::shared_ptr<boost::asio::thread_pool> pool =
      std::make_shared<boost::asio::thread_pool>(8);
  std::shared_ptr<LintResultsFactoryCache> cache;
};

Setup& Shared() {
  // The per-target cache records would time the terminal, not the runner.
  spdlog::set_level(spdlog::level::warn);
  // Built on the first call only, and then shared by both benchmarks. Each calls Shared before its
  // loop, which keeps this cost out of the timings.
  static Setup* setup = new Setup();
  return *setup;
}

// A whole run of a fresh runner: every result is a cache hit.
void BM_LintAllCached(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    Runner runner(setup.cache, setup.session, setup.pool, nullptr);
    // Copies the paths, so the shared list stays whole for the next iteration; the copy is part of
    // the measured time.
    runner.to_lint_ = setup.paths;
    runner.Lint();
    // Expects one result per file, including the nine in ten without a finding.
    if (runner.current_results_.size() != kFiles) {
      state.SkipWithError("lost results");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_LintAllCached)->Unit(benchmark::kMillisecond)->Iterations(5);

// Discovery alone: the linter queries, include scans and batches.
void BM_Discovery(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    Runner runner(setup.cache, setup.session, setup.pool, nullptr);
    runner.to_lint_ = setup.paths;
    // A new channel for each iteration keeps batches from adding up across scans.
    BatchChannel channel;
    runner.ScanFilesystem(channel, "HEAD");
    benchmark::DoNotOptimize(channel.batches.size());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace torvy::cli::lint
