// One run of a linter that finds nothing, against starting the same program
// directly: what the templates, the environment, the exit-code judgement
// and the empty results add to every lint action.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// Exit code 0 is listed in no_issues_codes, so the benchmarked run ends without reading output;
// only code 1 would bring parse_regex into play. The raw string hands YAML a double backslash
// inside double quotes, which YAML reduces to the single one in \d.
constexpr char kBenchConfig[] = R"yaml(version: 0.1
lint:
  definitions:
    - name: quiet
      files: [python]
      commands:
        - name: lint
          output: regex
          parse_regex: "(?P<path>[^:]+):(?P<line>\\d+): (?P<message>.*)"
          run: quiet --check ${target}
          no_issues_codes: [0]
          success_codes: [1]
  enabled: [quiet]
)yaml";

// A repository with the "quiet" linter, a script that exits 0 at once.
struct RunBenchSetup {
  // The directories and variables come first because the app and session built below work from
  // them. The last argument of setenv, 1, overwrites, so the second benchmark's setup replaces the
  // values the first one left in the process.
  RunBenchSetup() {
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo / ".torvy");
    fs::create_directories(dir.path() / "bin");
    setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
    setenv("TORVY_DOWNLOAD_CACHE", (dir.path() / "downloads").c_str(), 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    std::ofstream(repo / ".torvy" / "torvy.yaml") << kBenchConfig;
    std::ofstream(repo / "a.py") << "x = 1\n";
    script = dir.path() / "bin" / "quiet";
    // The temporary stream closes at the end of this statement. The script is therefore complete
    // on disk, and no longer open for writing, before anything executes it.
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    chmod(script.c_str(), 0755);
    app = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo, dir.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
    SessionOptions options;
    options.skip_upstream = true;
    session = std::make_shared<SessionContext>(*app, options);
    session->environment_.Set("PATH",
                              (dir.path() / "bin").string() + ":/usr/bin:/bin");
    execution = ExecutionContext::Create(*session->GetLintContext(), {},
                                         repo.string(), session, "", false, 1);
    // This is a borrowed pointer into the lint context reached through the session, so it may be
    // used only while the session lives.
    linter = session->GetLintContext()->linters().find("quiet")->second.get();
  }

  // Declared first and so destroyed last: the app, session and execution are gone before their
  // directory is.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("bench-run-");
  fs::path script;
  std::unique_ptr<context::AppContext> app;
  std::shared_ptr<SessionContext> session;
  std::shared_ptr<ExecutionContext> execution;
  const Linter* linter = nullptr;
};

void BM_LintActionWithoutFindings(benchmark::State& state) {
  RunBenchSetup setup;
  const base::AbsolutePath root(setup.dir.path() / "repo");
  // Lint writes into the action it is given, so each iteration starts from a new one. Building it
  // is part of the measured time.
  for (auto _ : state) {
    LintAction action;
    action.paths.emplace_back("a.py");
    action.linter = "quiet";
    action.time_limit_ms = 60'000;
    benchmark::DoNotOptimize(setup.linter->Lint(*setup.execution, root, root,
                                                root, action, nullptr));
  }
}
BENCHMARK(BM_LintActionWithoutFindings)->Unit(benchmark::kMillisecond);

// This is the baseline to subtract from the benchmark above. It passes the arguments that the
// template "quiet --check ${target}" yields for a.py, with the session's environment and the
// repository as working directory, but calls Execute directly and judges nothing.
void BM_ExecuteTheSameProgram(benchmark::State& state) {
  RunBenchSetup setup;
  base::ExecuteOptions options;
  options.run_from = (setup.dir.path() / "repo").string();
  options.env = setup.session->environment_;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.niceness = 10;
  options.timeout = 60'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        base::Execute({setup.script.string(), "--check", "a.py"}, options));
  }
}
BENCHMARK(BM_ExecuteTheSameProgram)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
