// A full load of a repository configuration: the defaults, the built-in
// default plugin and a remote plugin whose checkout is already cached.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;

void BM_LoadTorvyWarm(benchmark::State& state) {
  auto dir = base::AutoDeleteDir::Create("config-manager-benchmark");
  setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
  Paths paths;
  paths.repo_root = dir.path() / "repo";
  paths.settings_dir = paths.repo_root / ".torvy";
  fs::create_directories(paths.settings_dir);
  // A local plugin stands in for the cached remote one: both are read from
  // a directory on disk once the checkout exists.
  const fs::path plugin = dir.path() / "plugin";
  fs::create_directories(plugin);
  std::ofstream(plugin / "plugin.yaml")
      << "version: 0.1\nactions:\n  definitions:\n"
         "    - id: extra\n      run: echo hi\n      triggers: [{schedule: "
         "1h}]\n";
  std::ofstream(paths.settings_dir / "torvy.yaml")
      << "version: 0.1\nplugins:\n  sources:\n    - id: extra\n      local: "
      << plugin.native() << "\n";
  ConfigManager::LoadTorvy(paths, nullptr, nullptr);  // warm the caches
  for (auto _ : state) {
    benchmark::DoNotOptimize(ConfigManager::LoadTorvy(paths, nullptr, nullptr));
  }
}
BENCHMARK(BM_LoadTorvyWarm)->Unit(benchmark::kMillisecond);

void BM_LoadDefault(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(LoadDefault(nullptr));
  }
}
BENCHMARK(BM_LoadDefault)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvy::cli::config
