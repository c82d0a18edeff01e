// Output parsing at the sizes a large batch run prints: 100,000 flake8
// lines through the regex parser, a 20,000-comment ShellCheck report, and
// the preview of a 50,000-line diff. Each is one pass over the output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/sarif.h"

namespace torvy::cli::lint {
namespace {

// Holds one complete parser input: a temporary directory, the linter definition and command, and
// the result the parsers read. command.linter points at the definition inside this same object, so
// a copied Run would still point into the original; the benchmarks build it in place and hand it
// on by reference.
struct Run {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("parsers-bench");
  base::AbsolutePath root{dir.path()};
  std::vector<base::RelativePath> paths;
  LinterDefinition definition;
  LinterCommand command;
  // Members are initialized in declaration order, so dir, root and paths must stay above this one.
  // paths is still empty at this point; each benchmark assigns run.paths afterwards.
  ActionResult result{root, root, root, paths};

  Run() {
    definition.name = "bench";
    definition.issue_url_format = "https://example.test/{}";
    command.linter = &definition;
    result.linter.invocation.run_from = root.string();
  }
};

// Two targets of flake8's format; names holding a colon are read through
// the masked copy of the output.
void RegexFlake8Lines(benchmark::State& state, const std::string& a,
                      const std::string& b) {
  Run run;
  run.paths = {base::RelativePath(a), base::RelativePath(b)};
  // The path group stops at a colon. In "src/a:1.py:2:5: E225 ..." it cannot span the whole name,
  // and on the raw text the pattern could match only from a tail such as "1.py".
  run.command.parse_regex =
      R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<code>[A-Z]+[0-9]+) (?P<message>[^\n]*))";
  std::string& out = run.result.linter.std_out;
  // Even i takes b and odd i takes a, so the output starts b.py:1, a.py:2, b.py:3. The two files
  // alternate on every line, with 50,000 findings each at distinct line numbers.
  for (int i = 0; i < 100000; ++i) {
    out += (i % 2 ? a : b) + ":" + std::to_string(i + 1) +
           ":5: E225 missing whitespace around operator\n";
  }
  // Built once outside the timed loop, so the cost of constructing the parser is not part of the
  // figure.
  const RegexLinter parser(run.command);
  for (auto _ : state) benchmark::DoNotOptimize(parser.Parse(run.result));
  state.SetBytesProcessed(state.iterations() * out.size());
}

void BM_RegexFlake8Lines(benchmark::State& state) {
  RegexFlake8Lines(state, "a.py", "b.py");
}
BENCHMARK(BM_RegexFlake8Lines)->Unit(benchmark::kMillisecond);

// Same line count as the plain names, but each name is six characters longer, which adds 600,000
// bytes to the output. Bytes per second is therefore the fairer comparison between the two.
void BM_RegexFlake8LinesOfNamesWithColons(benchmark::State& state) {
  RegexFlake8Lines(state, "src/a:1.py", "src/b:2.py");
}
BENCHMARK(BM_RegexFlake8LinesOfNamesWithColons)->Unit(benchmark::kMillisecond);

void BM_ShellcheckReport(benchmark::State& state) {
  Run run;
  run.paths = {"s.sh"};
  constexpr int kLines = 20000;
  // The script is written to disk as s.sh, the name in run.paths, with line i of the file matching
  // the comment on line i of the report.
  std::ofstream script(run.dir.path() / "s.sh");
  nlohmann::json report = nlohmann::json::array();
  for (int i = 1; i <= kLines; ++i) {
    // i % 9 stays a single digit, so the variable is two characters wide on every line and one
    // column pair fits all comments. The columns count a tab up to the next multiple of eight:
    // "echo " fills 9 to 13, "$" stands at 14 and the exclusive end is 16.
    script << "\techo $" << (i % 9) << "\n";
    report.push_back({{"line", i},
                      {"endLine", i},
                      {"column", 14},
                      {"endColumn", 16},
                      {"level", "info"},
                      {"code", 2086},
                      {"message", "Double quote to prevent globbing."},
                      {"fix",
                       {{"replacements",
                         {{{"line", i},
                           {"column", 14},
                           {"endLine", i},
                           {"endColumn", 14},
                           {"replacement", "\""}},
                          {{"line", i},
                           {"column", 16},
                           {"endLine", i},
                           {"endColumn", 16},
                           {"replacement", "\""}}}}}}});
  }
  // Closing flushes the buffered tail, so the whole script is on disk before the first parse.
  script.close();
  run.result.linter.std_out = report.dump();
  const Shellcheck parser(run.command);
  for (auto _ : state) benchmark::DoNotOptimize(parser.Parse(run.result));
  state.SetBytesProcessed(state.iterations() *
                          run.result.linter.std_out.size());
}
BENCHMARK(BM_ShellcheckReport)->Unit(benchmark::kMillisecond);

void BM_DiffPreview(benchmark::State& state) {
  std::string diff = "--- f.go.orig\n+++ f.go\n";
  for (int hunk = 0; hunk < 10000; ++hunk) {
    diff += "@@ -" + std::to_string(hunk * 10 + 1) + ",3 +" +
            std::to_string(hunk * 10 + 1) + ",3 @@\n context\n-old\n+new\n";
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(RenderUnifiedDiff(diff, "f.go"));
  state.SetBytesProcessed(state.iterations() * diff.size());
}
BENCHMARK(BM_DiffPreview)->Unit(benchmark::kMillisecond);

// A SARIF log of about 50 MB: many results over a few files, each with a
// region and a fix. Against it, the plain parse of the same text, the floor
// any reader pays.
std::string SarifLog(Run& run) {
  constexpr int kFiles = 4;
  constexpr int kLines = 5000;
  // Each stream closes at the end of its pass, so the sources are complete before the log refers
  // to them. "strcpy" begins at column 3 and is six characters long, which gives the exclusive end
  // column 9 in the region below.
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream source(run.dir.path() / ("f" + std::to_string(f) + ".c"));
    for (int i = 0; i < kLines; ++i) source << "  strcpy(dst, src);\n";
  }
  nlohmann::json results = nlohmann::json::array();
  std::string text;
  // text stays empty until the first 10,000 results are in and is then refreshed once per 10,000,
  // so the size test sees only the last dump. The loop ends after a dump of at least 52,428,800
  // bytes, with a result count that is a multiple of 10,000.
  for (int i = 0; text.size() < (50u << 20); ++i) {
    const std::string uri = "f" + std::to_string(i % kFiles) + ".c";
    const int line = i % kLines + 1;
    const nlohmann::json region = {{"startLine", line},
                                   {"startColumn", 3},
                                   {"endLine", line},
                                   {"endColumn", 9}};
    results.push_back(
        {{"ruleId", "FF1001"},
         {"level", "warning"},
         {"message", {{"text", "Does not check for buffer overflows"}}},
         {"locations",
          {{{"physicalLocation",
             {{"artifactLocation", {{"uri", uri}}}, {"region", region}}}}}},
         {"fixes",
          {{{"description", {{"text", "use strlcpy"}}},
            {"artifactChanges",
             {{{"artifactLocation", {{"uri", uri}}},
               {"replacements",
                {{{"deletedRegion", region},
                  {"insertedContent", {{"text", "strlcpy"}}}}}}}}}}}}});
    // Serializing after each result would write the whole growing array again every time and make
    // the setup quadratic.
    if (i % 10000 == 9999) {
      text = nlohmann::json{{"runs", {{{"results", results}}}}}.dump();
    }
  }
  // Must name the same files as the kFiles loop above; a change to that count needs a change here.
  run.paths = {"f0.c", "f1.c", "f2.c", "f3.c"};
  return text;
}

void BM_SarifReport(benchmark::State& state) {
  Run run;
  run.result.linter.std_out = SarifLog(run);
  const Sarif parser(run.command);
  // Times ParseDiagnostics(), while the flake8 and ShellCheck benchmarks time Parse(), so the
  // figures do not cover the same call.
  for (auto _ : state)
    benchmark::DoNotOptimize(parser.ParseDiagnostics(run.result));
  state.SetBytesProcessed(state.iterations() *
                          run.result.linter.std_out.size());
}
BENCHMARK(BM_SarifReport)->Unit(benchmark::kMillisecond);

void BM_SarifPlainJsonParse(benchmark::State& state) {
  Run run;
  const std::string text = SarifLog(run);
  // The temporary document is destroyed within each iteration, so freeing the tree is timed along
  // with building it.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_SarifPlainJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
