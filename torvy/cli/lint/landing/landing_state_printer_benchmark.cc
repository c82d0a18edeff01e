#include <benchmark/benchmark.h>

#include <string>

#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/landing_state_printer.h"

namespace torvy::cli::lint {
namespace {

LandingState Issues(int files, int per_file) {
  LandingState state;
  for (int f = 0; f < files; ++f) {
    for (int i = 1; i <= per_file; ++i) {
      LandingState::FileIssue issue;
      issue.file = base::RelativePath("src/module" + std::to_string(f) + ".py");
      issue.line = static_cast<uint64_t>(i * 3);
      issue.column = static_cast<uint64_t>(i % 80);
      issue.linter = "ruff";
      issue.code = "E" + std::to_string(i % 1000);
      issue.message = "line too long (" + std::to_string(i) +
                      " > 100 characters)\nwrap the expression";
      issue.level = Level::kMedium;
      issue.issue_class = i % 5 == 0 ? IssueClass::kExisting : IssueClass::kNew;
      state.issues.push_back(issue);
    }
  }
  LintAction action;
  action.linter = "ruff";
  action.verb = TorvyVerb::kCheck;
  action.paths.emplace_back("src/module0.py");
  state.lint_actions.push_back(action);
  return state;
}

// The terminal text of a check with range(0) files of 50 issues each.
void BM_PrintIssues(benchmark::State& state) {
  const LandingState landing = Issues(static_cast<int>(state.range(0)), 50);
  PrintContext context;
  context.landing_state = &landing;
  const ClientOptions options;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PrintLandingState(context, options, 1, 0));
  }
  state.SetItemsProcessed(state.iterations() * landing.issues.size());
}
BENCHMARK(BM_PrintIssues)->Arg(1)->Arg(20)->Arg(200);

// The CI report's FAILURES table, measured again after every row.
void BM_PrintFailuresInCi(benchmark::State& state) {
  LandingState landing;
  for (int i = 0; i < state.range(0); ++i) {
    landing.task_failures.push_back(
        {"Check [linter" + std::to_string(i) + "]", "exited with code 2",
         "/repo/out/report" + std::to_string(i) + ".yaml"});
  }
  PrintContext context;
  context.landing_state = &landing;
  ClientOptions options;
  options.ci = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PrintLandingState(context, options, 1, 0));
  }
}
BENCHMARK(BM_PrintFailuresInCi)->Arg(10)->Arg(100);

}  // namespace
}  // namespace torvy::cli::lint
