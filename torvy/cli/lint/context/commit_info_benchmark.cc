// Building a shadow tree of a wide repository: every session that lints the
// index or a commit, and every upstream, pays for one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/commit_info.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// `directories` directories of 50 files each, and as many top-level files.
void MakeSource(const fs::path& root, int directories) {
  for (int d = 0; d < directories; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d)) / "sub";
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << f;
    }
    std::ofstream(root / ("top" + std::to_string(d) + ".txt")) << d;
  }
}

// Arguments: the number of directories, the number of changed files (one
// per directory from the first on).
void BM_BuildShadowTree(benchmark::State& state) {
  base::AutoDeleteDir source = base::AutoDeleteDir::Create("bench-source-");
  MakeSource(source.path(), static_cast<int>(state.range(0)));
  FileChanges changes;
  for (int d = 0; d < state.range(1); ++d) {
    changes.modified.insert(
        base::RelativePath("dir" + std::to_string(d) + "/sub/file7.txt"));
  }
  base::AutoDeleteDir parent = base::AutoDeleteDir::Create("bench-shadow-");
  for (auto _ : state) {
    base::AutoDeleteDir shadow = BuildShadowTree(
        base::AbsolutePath(source.path()), changes, {"", parent.path()});
    benchmark::DoNotOptimize(shadow.path());
  }
  state.SetLabel(std::to_string(state.range(0) * 51) + " files");
}
BENCHMARK(BM_BuildShadowTree)
    ->Args({100, 1})
    ->Args({100, 20})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
