// Test fixture: a git repository with its own cache, home and download
// cache, a directory of fake tools on the session's PATH, and a lint
// session and execution over the repository's configuration, so that
// linters run for real through Linter::Lint.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/process/execute.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/lint_sandbox.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint::testing {

// Linter::Lint on `root`, as a lint run calls it: an in-place formatter
// rewrites copies of its targets in a sandbox, never the files themselves.
inline LintResultsMap LintAsARunDoes(
    const Linter& linter, ExecutionContext& execution,
    const base::AbsolutePath& root, LintAction& action,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation = nullptr) {
  if (!linter.command().in_place) {
    return linter.Lint(execution, root, root, root, action,
                       std::move(cancellation));
  }
  KnownInputs inputs;
  for (const base::RelativePath& path : action.paths) {
    inputs.try_emplace(action.directory / path, LinterInputType::kIncludeScan);
  }
  const Sandbox sandbox =
      PrepareSandbox(linter, action, root, {&inputs},
                     SandboxContext{.paths = execution.app_->paths.get()});
  return linter.Lint(execution, root, sandbox.run_root, root, action,
                     std::move(cancellation));
}

class LinterRunTest : public ::testing::Test {
 protected:
  LinterRunTest() {
    IsolateCaches(env_, scratch_.path());
    std::filesystem::create_directories(repo_ / ".torvy");
    std::filesystem::create_directories(bin_);
    SeedLoadedDefaultPlugin(scratch_.path() / "cache");
    source_control::testing::Git(repo_, {"init", "-q", "-b", "main"});
    Write(".gitignore", ".torvy/*\n!.torvy/torvy.yaml\n");
    source_control::testing::Git(repo_, {"add", "-A"});
    source_control::testing::Git(repo_, {"commit", "-q", "-m", "first"});
  }

  // A file of the repository.
  void Write(const std::string& path, const std::string& contents) const {
    source_control::testing::WriteFile(repo_ / path, contents);
  }

  // An executable /bin/sh script named `name` on the session's PATH.
  void Script(const std::string& name, const std::string& body) const {
    const std::filesystem::path path = bin_ / name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  // Starts a session and an execution on .torvy/torvy.yaml = `config`.
  void Start(const std::string& config, bool write_reports = false) {
    execution_.reset();
    session_.reset();
    Write(".torvy/torvy.yaml", config);
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    // A mistake in a test's configuration fails here, not as a fallback.
    app_->GetTorvyConfigPb();
    SessionOptions options;
    options.skip_upstream = true;
    options.session_type = SessionType::kCli;
    session_ = std::make_shared<SessionContext>(*app_, options);
    const char* path = std::getenv("PATH");
    session_->environment_.Set(
        "PATH", bin_.string() + ":" + (path != nullptr ? path : ""));
    execution_ = ExecutionContext::Create(*session_->GetLintContext(), {},
                                          repo_.string(), session_, "main",
                                          write_reports, 1);
  }

  // The linter `name` (its command `command` when given); fails the test
  // when there is none.
  const Linter& Find(const std::string& name,
                     const std::string& command = "") const {
    const LintContext& context = *session_->GetLintContext();
    auto [begin, end] = context.linters().equal_range(name);
    for (auto it = begin; it != end; ++it) {
      if (command.empty() || it->second->command_name() == command) {
        return *it->second;
      }
    }
    throw std::runtime_error("no linter " + name);
  }

  // An action of `linter` over `paths`.
  static LintAction Action(const Linter& linter,
                           const std::vector<std::string>& paths) {
    LintAction action;
    for (const std::string& path : paths) action.paths.emplace_back(path);
    action.linter = linter.name();
    action.command = linter.command_name();
    action.batch = paths.size() > 1;
    action.time_limit_ms = 60'000;
    return action;
  }

  LintResultsMap Lint(const Linter& linter, LintAction& action,
                      std::shared_ptr<base::ProcessCancellationHandler>
                          cancellation = nullptr) const {
    return LintAsARunDoes(linter, *execution_, base::AbsolutePath(repo_),
                          action, std::move(cancellation));
  }

  context::testing::ScratchDir scratch_;
  context::testing::EnvOverride env_;
  const std::filesystem::path repo_ = scratch_.path() / "repo";
  const std::filesystem::path bin_ = scratch_.path() / "bin";
  std::unique_ptr<context::AppContext> app_;
  std::shared_ptr<SessionContext> session_;
  std::shared_ptr<ExecutionContext> execution_;
};

}  // namespace torvy::cli::lint::testing
