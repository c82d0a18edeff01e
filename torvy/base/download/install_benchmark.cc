// Installing a 200 MB tar.gz from a server on 127.0.0.1, against
// `curl | tar -xz` on the same file; and the check of a complete directory.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fmt/format.h"
#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/download/test_archives.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;

// About 200 MB compressed: incompressible files, as release archives of
// binaries mostly are.
const std::string& LargeArchive() {
  // Built on the first call and then shared by both benchmarks, which therefore move the same
  // bytes.
  static const std::string archive = [] {
    // The fixed seed gives the same archive in every run, so results can be compared.
    std::mt19937_64 random(42);
    std::vector<testing::ArchiveEntry> entries = {{"tool-1.0/", "", true},
                                                  {"tool-1.0/bin/", "", true}};
    // 50 files of 4 << 20 = 4,194,304 bytes make 209,715,200 bytes in all.
    for (int i = 0; i < 50; ++i) {
      std::string content(4 << 20, '\0');
      // The file size is a multiple of 8, so the words fill it to the end and no run of zeros is
      // left to compress.
      for (size_t j = 0; j + 8 <= content.size(); j += 8) {
        const uint64_t word = random();
        std::memcpy(content.data() + j, &word, 8);
      }
      entries.push_back({fmt::format("tool-1.0/bin/part{}", i), content});
    }
    return testing::TarGz(entries);
  }();
  return archive;
}

// Constructing this builds the archive if need be. The benchmarks do so before their loops, which
// keeps that cost out of the timing.
struct Served {
  Served() { server.Serve("/tool.tar.gz", {.body = LargeArchive()}); }
  net::testing::TestHttpServer server;
};

void BM_InstallLargeTarGz(benchmark::State& state) {
  // Download logs a line at info level on each call, which would mix with the results.
  spdlog::set_level(spdlog::level::warn);
  Served served;
  AutoDeleteDir tmp = AutoDeleteDir::Create("install_benchmark");
  Download definition;
  definition.name = "tool";
  DownloadEntry entry;
  entry.url = served.server.Url("/tool.tar.gz");
  entry.strip_components = 1;
  definition.downloads.push_back(entry);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round gets a root of its own, "0", "1" and so on, so no round meets files of an earlier
    // one.
    const VersionedDownload download(tmp.path() / std::to_string(round++),
                                     definition, "1.0");
    // No DirectoryMarker is used in this benchmark, so the directory is made by hand, outside the
    // timing.
    fs::create_directories(download.dir());
    state.ResumeTiming();
    // The download and extraction alone: curl | tar flushes nothing either.
    download.Download(std::chrono::minutes(5));
    state.PauseTiming();
    fs::remove_all(download.dir());
    state.ResumeTiming();
  }
  // Counts compressed bytes, as BM_CurlPipeTar does, so the two rates can be set side by side.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(LargeArchive().size()));
}
// Wall-clock time is used because the work includes waiting for the server, which the CPU time of
// this thread would miss.
BENCHMARK(BM_InstallLargeTarGz)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlPipeTar(benchmark::State& state) {
  Served served;
  AutoDeleteDir tmp = AutoDeleteDir::Create("install_benchmark");
  const fs::path dir = tmp.path() / "out";
  // Strips one leading component, like the entry in BM_InstallLargeTarGz, so both write the same
  // tree.
  const std::string command =
      fmt::format("curl -sf {} | tar -xz --strip-components 1 -C {}",
                  served.server.Url("/tool.tar.gz"), dir.string());
  for (auto _ : state) {
    // tar -C needs an existing directory, and the previous round removed it.
    fs::create_directories(dir);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl | tar failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(LargeArchive().size()));
}
BENCHMARK(BM_CurlPipeTar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkerOfCompleteDirectory(benchmark::State& state) {
  AutoDeleteDir tmp = AutoDeleteDir::Create("marker_benchmark");
  const fs::path dir = tmp.path() / "tool" / "1.0";
  {
    // Scoped so that this object is destroyed before the loop creates others for the same
    // directory.
    DirectoryMarker marker(dir);
    marker.WriteMarker();
  }
  for (auto _ : state) {
    DirectoryMarker marker(dir);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(marker.HoldsLock());
  }
}
BENCHMARK(BM_MarkerOfCompleteDirectory);

}  // namespace
}  // namespace torvy::base
