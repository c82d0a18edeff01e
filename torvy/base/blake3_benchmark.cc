/*
 * Measures hashing speed with Google Benchmark, over buffers in memory and over one file. The
 * buffer benchmarks go through one helper that caps the code path, labels the run with the path in
 * use and hashes the same bytes with a fresh hasher in each iteration. The file benchmark takes
 * its path from the environment and sets no cap.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/internal/blake3_impl.h"

namespace torvy::base {
namespace {

using detail::Blake3Backend;

void HashOneShot(benchmark::State& state, Blake3Backend cap) {
  if (cap > detail::Blake3BestBackend()) {
    state.SkipWithError("processor lacks this code path");
    return;
  }
  detail::Blake3SetMaxBackend(cap);
  state.SetLabel(detail::Blake3BackendName(detail::Blake3ActiveBackend()));
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  // Filled before the timed loop, so that only hashing is measured.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t out[32];
  for (auto _ : state) {
    Blake3 hasher;
    hasher.Update(data.data(), data.size());
    hasher.Finalize(out, sizeof(out));
    // Keeps the compiler from dropping the work, since nothing else reads the hash.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  detail::Blake3ForceScalar(false);
}

void BM_Blake3Scalar(benchmark::State& state) {
  HashOneShot(state, Blake3Backend::kScalar);
}
void BM_Blake3Sse41(benchmark::State& state) {
  HashOneShot(state, Blake3Backend::kSse41);
}
// Whatever the processor supports best, as the program runs.
void BM_Blake3Dispatched(benchmark::State& state) {
  HashOneShot(state, Blake3Backend::kAvx2);
}

// The file named by $TORVY_BLAKE3_FILE, read with read(2) on one thread as
// the program reads files: what scripts/bench-blake3 sets against b3sum.
void BM_Blake3File(benchmark::State& state) {
  const char* path = std::getenv("TORVY_BLAKE3_FILE");
  // An empty variable counts as unset.
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("TORVY_BLAKE3_FILE names no file");
    return;
  }
  state.SetLabel(detail::Blake3BackendName(detail::Blake3ActiveBackend()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Blake3HexOfFile(path, 32));
  }
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(std::filesystem::file_size(path)));
}

// state.range(0) receives 1 KiB, 4 KiB, 64 KiB and 16 MiB in turn. The macro begins in mid-chain,
// so it has to follow an arrow.
#define TORVY_BLAKE3_SIZES \
  Arg(1 << 10)->Arg(4 << 10)->Arg(64 << 10)->Arg(16 << 20)
BENCHMARK(BM_Blake3Scalar)->TORVY_BLAKE3_SIZES;
BENCHMARK(BM_Blake3Sse41)->TORVY_BLAKE3_SIZES;
BENCHMARK(BM_Blake3Dispatched)->TORVY_BLAKE3_SIZES;
BENCHMARK(BM_Blake3File)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::base
