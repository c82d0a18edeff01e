// Test helpers for the output parsers: a run of one command in a temporary
// workspace, with the record a parser reads, and the real tool as a child.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint::testing {

// A workspace ("ws") and the tree the tool ran on ("run") below a fresh
// directory, one definition with one command, and the run's record. Fill
// `paths`, then read `result`; both refer to members, so the run is not
// movable.
struct ParserRun {
  explicit ParserRun(OutputType output = OutputType::kRewrite)
      : dir(base::AutoDeleteDir::Create("parser-test-")),
        workspace_root(dir.path() / "ws"),
        run_root(dir.path() / "run"),
        fallback_root(dir.path() / "fallback"),
        result(workspace_root, run_root, fallback_root, paths) {
    std::filesystem::create_directories(workspace_root.path());
    std::filesystem::create_directories(run_root.path());
    definition->name = "tool";
    command.linter = definition.get();
    command.output = output;
    result.linter.invocation.run_from = run_root.string();
  }
  ParserRun(const ParserRun&) = delete;
  ParserRun& operator=(const ParserRun&) = delete;

  // Writes `text` to `relative` below `root`, making its directories.
  static void Write(const base::AbsolutePath& root, const std::string& relative,
                    const std::string& text) {
    const std::filesystem::path path = root.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Gives the run an action in `directory` with `file_group_name`.
  void SetAction(const std::string& directory, const std::string& group) {
    action.directory = base::RelativePath(directory);
    action.file_group_name = group;
    action.paths = paths;
    result.linter.invocation.relative_dir = action.directory;
    result.linter.invocation.run_from = (run_root / directory).string();
    context = std::make_shared<ActionContext>();
    context->action = &action;
    result.action_context = context;
  }

  // Runs `words` in `run_root` and keeps the outcome as the tool's run.
  // Returns false when the program cannot be started.
  bool RunTool(const std::vector<std::string>& words,
               base::File* stdin_file = nullptr) {
    base::ExecuteOptions options;
    options.run_from = result.linter.invocation.run_from;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.stdin_file = stdin_file;
    options.timeout = 120'000'000;
    try {
      result.linter = base::Execute(words, options);
    } catch (const base::ProcessException&) {
      return false;
    }
    result.linter.invocation.run_from = options.run_from;
    result.linter.invocation.relative_dir = action.directory;
    return true;
  }

  base::AutoDeleteDir dir;
  base::AbsolutePath workspace_root;
  base::AbsolutePath run_root;
  base::AbsolutePath fallback_root;
  std::vector<base::RelativePath> paths;
  std::shared_ptr<LinterDefinition> definition =
      std::make_shared<LinterDefinition>();
  LinterCommand command;
  LintAction action;
  std::shared_ptr<ActionContext> context;
  ActionResult result;
};

// The diagnostics of a diagnostics factory; fails the test for another kind.
inline const std::vector<Diagnostic>& DiagnosticsOf(
    const std::shared_ptr<LintResultsFactory>& factory) {
  static const std::vector<Diagnostic> kNone;
  auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(factory.get());
  EXPECT_NE(diagnostics, nullptr);
  return diagnostics == nullptr ? kNone : diagnostics->diagnostics();
}

}  // namespace torvy::cli::lint::testing
