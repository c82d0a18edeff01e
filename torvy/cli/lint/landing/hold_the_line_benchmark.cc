/*
 * Times ComputeHoldTheLine on generated trees for two values of the mode. Both versions of the
 * files and their results are built once, and each iteration compares them into a fresh output. As
 * each current result has an upstream partner and its linter holds the line, the findings all take
 * the annotation diff, and the plain-text diff gets no input.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/landing/hold_the_line.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {
namespace {

constexpr int kHtlFiles = 1000;
constexpr int kLines = 200;
constexpr int kIssues = 10;

// 1,000 changed files of 200 lines with ten issues each, on disk in both
// trees: the change adds a line at the top and rewrites one line, so most
// issues move and one is new.
struct Trees {
  Trees() {
    std::filesystem::create_directories(upstream.path());
    std::filesystem::create_directories(current.path());
    for (int f = 0; f < kHtlFiles; ++f) {
      const std::string path = fmt::format("src/m{}/file{}.py", f % 20, f);
      std::string old_text;
      for (int l = 1; l <= kLines; ++l) {
        old_text += fmt::format("    value_{} = compute(input, {})\n", l, l);
      }
      std::string new_text = "import changed\n" + old_text;
      // Both names are eight characters long, so the text keeps its length. The line has to exist:
      // with fewer than 50 lines the search finds nothing and replace throws.
      new_text.replace(new_text.find("value_50 "), 8, "renamed1");
      Write(upstream, path, old_text);
      Write(current, path, new_text);
      std::vector<Diagnostic> old_issues;
      std::vector<Diagnostic> new_issues;
      for (int i = 0; i < kIssues; ++i) {
        // The lines run 5, 24, 43 and so on up to 176, within the 200 of the file. The import put
        // on top moves each of them down by one, hence line + 1 for the current tree.
        const uint64_t line = 5 + i * 19;
        old_issues.push_back(Make(path, line, i));
        new_issues.push_back(Make(path, line + 1, i));
      }
      HtlResultKey key{"pylint", "lint", "pylint:lint", path};
      // Using one key for both sides is what lets the comparison pair the two results.
      upstream_results[key].factory = Factory(std::move(old_issues));
      current_results[key].factory = Factory(std::move(new_issues));
    }
    thresholds = {{"pylint", Level::kLow}};
    linters = {"pylint", "torvy"};
    // The options point at members of this same object, so a copy of it would still refer to the
    // original's maps.
    options.thresholds = &thresholds;
    options.hold_the_line_linters = &linters;
    options.excluded_input_paths = &excluded;
    options.compare_to_upstream = true;
  }

  static void Write(const base::AbsolutePath& root, const std::string& path,
                    const std::string& text) {
    std::filesystem::create_directories((root / path).path().parent_path());
    // Binary mode keeps the newlines as written. The temporary stream is closed at the end of the
    // statement, before the file is read.
    std::ofstream((root / path).path(), std::ios::binary) << text;
  }

  static Diagnostic Make(const std::string& path, uint64_t line, int i) {
    Diagnostic d;
    d.line = line;
    d.column = 5;
    d.diagnostic_name = fmt::format("C{:04}", i);
    d.message = "Variable name doesn't conform to snake_case naming style";
    d.file_path = DiagnosticPath{false, path};
    return d;
  }

  static std::shared_ptr<const LintResultsFactory> Factory(
      std::vector<Diagnostic> diagnostics) {
    ResultsBase base;
    base.linter_name = "pylint";
    return std::make_shared<DiagnosticsLintResults::Factory>(
        base, "file", std::move(diagnostics));
  }

  // Declared before the two roots because their initializers use it; it is also destroyed after
  // them.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("htl-bench");
  base::AbsolutePath upstream = base::AbsolutePath(dir.path()) / "upstream";
  base::AbsolutePath current = base::AbsolutePath(dir.path()) / "current";
  HtlResults upstream_results;
  HtlResults current_results;
  absl::flat_hash_map<std::string, Level> thresholds;
  absl::flat_hash_set<std::string> linters;
  absl::flat_hash_set<std::string> excluded;
  HoldTheLineOptions options;
};

void BM_ComputeHoldTheLine(benchmark::State& state) {
  // Built once; removed at exit.
  static Trees trees_storage;
  Trees* trees = &trees_storage;
  // The argument is the numeric value of the mode, so renumbering the enum changes what the
  // registered 0 and 1 measure.
  trees->options.mode = static_cast<HoldTheLineMode>(state.range(0));
  size_t issues = 0;
  for (auto _ : state) {
    HoldTheLineResult out;
    ComputeHoldTheLine(out, trees->upstream, trees->upstream_results,
                       trees->current, trees->current_results, trees->options);
    issues = out.landing_state.issues.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["issues"] = static_cast<double>(issues);
}
BENCHMARK(BM_ComputeHoldTheLine)
    ->ArgName("word")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
