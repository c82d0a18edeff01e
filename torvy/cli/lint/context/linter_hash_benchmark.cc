#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/linter_hash.h"

namespace torvy::cli::lint {
namespace {

// The known inputs of one target: state.range(0) files of state.range(1)
// bytes each, read from disk on every key as the result cache does.
void BM_HashKnownInputs(benchmark::State& state) {
  const auto dir = base::AutoDeleteDir::Create("linter-hash-benchmark");
  const base::AbsolutePath root(dir.path());
  const std::string content(static_cast<size_t>(state.range(1)), 'x');
  KnownInputs inputs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string name = "include/header" + std::to_string(i) + ".h";
    std::filesystem::create_directories(dir.path() / "include");
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    inputs[base::RelativePath(name)] = LinterInputType::kIncludeScan;
  }
  for (auto _ : state) {
    base::FieldHasher hasher;
    HashKnownInputs(root, inputs, hasher);
    benchmark::DoNotOptimize(hasher.Finish16());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_HashKnownInputs)
    ->Args({1, 4096})
    ->Args({100, 8192})
    ->Args({1, 16 << 20});

}  // namespace
}  // namespace torvy::cli::lint
