// The repository scan of the linter discovery: a committed repository of
// 10,000 files of mixed file types and 30 linter definitions, a third of
// them enabled, the others offered when their files are present. Each
// iteration builds the runner (lint context included) and runs the scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/upgrade/service/linter_discovery.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kScanBenchFiles = 10000;
constexpr int kScanBenchLinters = 30;

const char* const kScanBenchNames[] = {"a.py",   "b.cc", "c.h",   "d.ts",
                                       "e.go",   "f.rs", "g.md",  "h.json",
                                       "i.yaml", "j.sh", "k.txt", "l.toml"};
const char* const kScanBenchTypes[] = {
    "python", "c++-source", "c-header", "typescript", "go",
    "rust",   "markdown",   "json",     "yaml",       "shell"};

void ScanBenchRun(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

class ScanBenchRepository {
 public:
  ScanBenchRepository() : dir_(base::AutoDeleteDir::Create("upgrade-scan")) {
    const fs::path root = dir_.path();
    setenv("TORVY_CACHE", (root / "cache").c_str(), 1);
    setenv("TORVY_DOWNLOAD_CACHE", (root / "downloads").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(repo() / ".torvy");
    for (int i = 0; i < kScanBenchFiles; ++i) {
      const fs::path path =
          repo() / ("d" + std::to_string(i / 500)) /
          (std::to_string(i) + kScanBenchNames[i % std::size(kScanBenchNames)]);
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x\n";
    }
    std::ofstream config(repo() / ".torvy" / "torvy.yaml");
    config << "version: 0.1\nlint:\n  definitions:\n";
    std::string enabled;
    for (int i = 0; i < kScanBenchLinters; ++i) {
      config << "    - name: l" << i << "\n      files: ["
             << kScanBenchTypes[i % std::size(kScanBenchTypes)] << "]\n"
             << "      known_good_version: 1.0.0\n"
             << "      suggest_if: files_present\n"
             << "      commands:\n        - {name: lint, output: pass_fail,"
                " run: x, success_codes: [0, 1]}\n";
      if (i % 3 == 0) {
        enabled += (enabled.empty() ? "l" : ", l") + std::to_string(i);
      }
    }
    config << "  enabled: [" << enabled << "]\n";
    config.close();
    const std::string git = "git -C '" + repo().string() + "' ";
    ScanBenchRun(git + "init -q");
    ScanBenchRun(git + "add -A");
    ScanBenchRun(git + "-c user.name=b -c user.email=b@b commit -q -m files");
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo(), root / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
  }

  context::AppContext& app() { return *app_; }
  void RemoveFiles() { dir_.Cleanup(); }

 private:
  fs::path repo() const { return dir_.path() / "repo"; }

  base::AutoDeleteDir dir_;
  std::unique_ptr<context::AppContext> app_;
};

void BM_RepositoryScan(benchmark::State& state) {
  // Never destroyed, but its files go at exit instead of piling up in the
  // user's temporary root.
  static ScanBenchRepository* repository = [] {
    auto* made = new ScanBenchRepository();
    std::atexit([] { repository->RemoveFiles(); });
    return made;
  }();
  base::NullStatusReporter reporter;
  size_t to_enable = 0;
  int missing = 0;
  for (auto _ : state) {
    UpgradeLintersRunner runner(repository->app(), reporter, {}, false,
                                std::nullopt);
    runner.ScanRepoTask(false, false);
    runner.RunTasks();
    to_enable = runner.to_enable().size();
    // Every linter of ours that is not enabled has files of its type.
    missing = 0;
    for (int i = 0; i < kScanBenchLinters; ++i) {
      if (i % 3 != 0 && !runner.to_enable().contains("l" + std::to_string(i))) {
        ++missing;
      }
    }
  }
  if (missing != 0) state.SkipWithError("the scan missed linters to enable");
  // The built-in definitions' linters come on top of ours.
  state.counters["to_enable"] = static_cast<double>(to_enable);
}
// The scan runs on the runner's threads: wall time is what counts.
BENCHMARK(BM_RepositoryScan)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli
