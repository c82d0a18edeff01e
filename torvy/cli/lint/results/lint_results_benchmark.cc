// Applying autofixes one after another to a large file: each ApplyFix should
// cost about one read and one (synced) write of the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// 10 << 20 is 10,485,760 bytes, or 10 MiB.
constexpr size_t kFileSize = 10 << 20;
constexpr int kFixes = 100;

// Appends whole lines until the target is reached, so the text can run over by part of one line.
// With six-digit numbers a line has 36 bytes, which the 64 spare bytes in the reservation cover
// without a reallocation.
std::string BigText() {
  std::string text;
  text.reserve(kFileSize + 64);
  for (int i = 0; text.size() < kFileSize; ++i) {
    text += "int value_" + std::to_string(i) + " = compute(" +
            std::to_string(i) + ");\n";
  }
  return text;
}

// Members are initialized in declaration order, and file is built from dir, so dir must stay
// first. Construction does not write the file: call Reset() before reading it.
struct Fixture {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("results-bench");
  fs::path file = dir.path() / "big.cc";
  std::string text = BigText();
  void Reset() const { std::ofstream(file, std::ios::binary) << text; }
};

void BM_ApplyFixesToLargeFile(benchmark::State& state) {
  Fixture fixture;
  std::vector<Diagnostic> diagnostics;
  // The step is 104,857, so the largest multiple used, 99 * 104,857 = 10,380,843, still lies below
  // the size of the text.
  const uint64_t step = fixture.text.size() / kFixes;
  for (int i = 0; i < kFixes; ++i) {
    Diagnostic d;
    d.file_path = {false, "big.cc"};
    d.line = 1;
    d.column = 1;
    d.autofix_options.push_back(
        {"", {{{false, "big.cc"}, 3, step * i, "long"}}});
    diagnostics.push_back(std::move(d));
  }
  // One factory serves all iterations; only the cursor is made anew each time.
  const auto factory = std::make_shared<DiagnosticsLintResults::Factory>(
      ResultsBase{"bench", false, "", "", 0, 0}, "group",
      std::move(diagnostics));
  const base::AbsolutePath root(fixture.dir.path());
  for (auto _ : state) {
    // The fixes change the file, so each iteration starts from a restored copy, with the restoring
    // kept out of the timing.
    state.PauseTiming();
    fixture.Reset();
    // Must be taken after Reset(): files written later than this time count as stale, and the
    // fixes would be refused.
    const auto since = fs::file_time_type::clock::now();
    state.ResumeTiming();
    // ApplyFix() moves the cursor on by itself, so the loop needs no Next().
    auto cursor = factory->MakeResults(root, since);
    while (!cursor->AtEnd()) cursor->ApplyFix(0);
  }
  state.SetItemsProcessed(state.iterations() * kFixes);
  // Counts the original text size once per fix, although the file is both read and written.
  state.SetBytesProcessed(state.iterations() * kFixes *
                          static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ApplyFixesToLargeFile)->Unit(benchmark::kMillisecond);

// The floor: one plain read and write of the file per fix.
void BM_ReadAndWriteLargeFile(benchmark::State& state) {
  Fixture fixture;
  // One reset is enough here, because each round changes a single byte and keeps the size.
  fixture.Reset();
  for (auto _ : state) {
    for (int i = 0; i < kFixes; ++i) {
      std::string content =
          base::File::Open(fixture.file, O_RDONLY, "rb").ReadAll();
      // The letter cycles from a to z, so consecutive rounds write different content: i = 27 gives
      // b.
      content[0] = static_cast<char>('a' + i % 26);
      // O_TRUNC empties the file first, so it is incomplete until the write is done.
      base::File out = base::File::Open(fixture.file, O_WRONLY | O_TRUNC, "wb");
      out.Write(content);
      out.Close();
    }
  }
  state.SetItemsProcessed(state.iterations() * kFixes);
  state.SetBytesProcessed(state.iterations() * kFixes *
                          static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ReadAndWriteLargeFile)->Unit(benchmark::kMillisecond);

// The same with the synced replace that fixes use, so the difference shows
// what the fix bookkeeping costs beyond the safe write.
void BM_ReadAndReplaceLargeFile(benchmark::State& state) {
  Fixture fixture;
  fixture.Reset();
  for (auto _ : state) {
    for (int i = 0; i < kFixes; ++i) {
      std::string content =
          base::File::Open(fixture.file, O_RDONLY, "rb").ReadAll();
      // The same read and one-byte change as in the plain loop, so that the two differ only in how
      // the file is written.
      content[0] = static_cast<char>('a' + i % 26);
      base::ReplaceFileContents(fixture.file, content, 0644);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFixes);
  state.SetBytesProcessed(state.iterations() * kFixes *
                          static_cast<int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ReadAndReplaceLargeFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
