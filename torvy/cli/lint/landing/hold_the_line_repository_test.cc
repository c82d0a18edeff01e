// Hold the line on a real git repository: the default plugin's flake8,
// shellcheck and black run through the linter run of a lint task on the
// upstream's shadow tree and on the working tree, and the results are
// compared in line and in word mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/landing/repo_testing.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class HoldTheLineRepositoryTest : public ::testing::Test {
 protected:
  HoldTheLineRepositoryTest() {
    testing::IsolateUserDirectories(env_, dir_.path());
    testing::InitLintRepo(
        repo_, "version: 0.1\nlint:\n  enabled: [flake8, shellcheck, black]\n");
    WriteFile(repo_ / "moved.py", "import os\nx = 1\n");
    WriteFile(repo_ / "uses.py", "import os\n\nprint(os.getcwd())\n");
    WriteFile(repo_ / "fixed.py", "import os\nx = 1\n");
    WriteFile(repo_ / "old_name.py", "import os\nx = 1\n");
    WriteFile(repo_ / "script.sh", "#!/bin/sh\necho $1\n");
    WriteFile(repo_ / "fmt.py", "x = 1\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "upstream"});
    Git(repo_, {"checkout", "-q", "-b", "topic"});

    // Code inserted above an old issue; an import removed that an untouched
    // line uses; an issue fixed; a file renamed; a shell script with its
    // old issue moved and a new one; a file the formatter would change.
    WriteFile(repo_ / "moved.py", "# one\n# two\nimport os\nx = 1\n");
    WriteFile(repo_ / "uses.py", "\nprint(os.getcwd())\n");
    WriteFile(repo_ / "fixed.py", "x = 1\n");
    Git(repo_, {"mv", "old_name.py", "new_name.py"});
    WriteFile(repo_ / "script.sh", "#!/bin/sh\n# comment\necho $1\necho $2\n");
    WriteFile(repo_ / "fmt.py", "x=1\n");
  }

  std::shared_ptr<SessionContext> Start(SessionOptions options) {
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    return std::make_shared<SessionContext>(*app_, std::move(options));
  }

  static const Linter& FirstCommand(const LintContext& context,
                                    const std::string& name) {
    auto it = context.linters().find(name);
    EXPECT_NE(it, context.linters().end()) << name;
    return *it->second;
  }

  // Runs `linter` on `path` in `root` through the linter run of a lint
  // task, which also reads the output with the linter's own parser.
  static LintResult RunLinter(const Linter& linter, ExecutionContext& execution,
                              const base::AbsolutePath& root,
                              const std::string& path) {
    LintAction action;
    action.paths.emplace_back(path);
    action.linter = linter.name();
    action.command = linter.command_name();
    action.time_limit_ms = 120'000;
    LintResultsMap map =
        testing::LintAsARunDoes(linter, execution, root, action);
    LintResult result;
    result.query.linter = &linter;
    result.query.path = path;
    result.exact_paths = true;
    if (auto it = map.find(base::RelativePath(path)); it != map.end()) {
      result.factory = it->second;
    }
    return result;
  }

  // Lints every current file, and on the upstream tree every file that is
  // not new, as a run plans it; then compares in `mode`.
  std::vector<std::string> Classify(
      const std::shared_ptr<SessionContext>& session, HoldTheLineMode mode,
      std::vector<std::string>* unformatted) {
    const LintContext& context = *session->GetLintContext();
    const Linter& flake8 = FirstCommand(context, "flake8");
    const Linter& shellcheck = FirstCommand(context, "shellcheck");
    const Linter& black = FirstCommand(context, "black");
    struct Target {
      const Linter* linter;
      std::string path;
      bool upstream;
    };
    const Target targets[] = {
        {&flake8, "moved.py", true}, {&flake8, "uses.py", true},
        {&flake8, "fixed.py", true}, {&flake8, "new_name.py", true},
        {&flake8, "fmt.py", true},   {&shellcheck, "script.sh", true},
        {&black, "fmt.py", false},   {&black, "fixed.py", false},
    };
    auto execution = ExecutionContext::Create(
        context, {}, session->root_.string(), session, "main", false, 1);
    QueryResults current;
    QueryResults upstream;
    for (const Target& t : targets) {
      LintResult result =
          RunLinter(*t.linter, *execution, session->root_, t.path);
      current.emplace(result.query, result);
      if (t.upstream && session->upstream_info_) {
        LintResult old =
            RunLinter(*t.linter, *execution,
                      session->upstream_info_->shadow_root, t.path);
        upstream.emplace(old.query, old);
      }
    }
    NoCheck current_nocheck(session->root_);
    NoCheck upstream_nocheck(session->root_);
    HoldTheLineResult result =
        FinishIssues(session, current, upstream, current_nocheck,
                     upstream_nocheck, mode, {}, false, false);
    std::vector<std::string> issues;
    for (const auto& issue : result.landing_state.issues) {
      issues.push_back(fmt::format(
          "{} {} {}:{} {}", static_cast<int>(issue.issue_class), issue.linter,
          issue.file.string(), issue.line, issue.code));
    }
    std::sort(issues.begin(), issues.end());
    if (unformatted != nullptr) {
      for (const auto& issue : result.landing_state.unformatted_files) {
        unformatted->push_back(fmt::format("{} {}:{}:{}", issue.linter,
                                           issue.file.string(), issue.line,
                                           issue.column));
      }
    }
    return issues;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("htl-repo-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<context::AppContext> app_;
};

// Classes: 0 unspecified, 1 new, 2 existing, 3 fixed.
TEST_F(HoldTheLineRepositoryTest, ClassifiesRealFindingsAgainstTheUpstream) {
  auto session = Start({});
  ASSERT_TRUE(session->upstream_info_.has_value())
      << "the topic branch has main as its upstream";
  const std::vector<std::string> expected = {
      "1 flake8 fmt.py:1 E225",       // the change broke the formatting
      "2 flake8 new_name.py:1 F401",  // renamed: compared with its old self
      "1 flake8 uses.py:2 F821",      // untouched line, import removed
      "1 shellcheck script.sh:4 SC2086",
      "2 flake8 moved.py:3 F401",  // moved down by the inserted lines
      "2 shellcheck script.sh:3 SC2086", "3 flake8 fixed.py:1 F401",
  };
  for (HoldTheLineMode mode :
       {HoldTheLineMode::kLine, HoldTheLineMode::kWord}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::vector<std::string> unformatted;
    EXPECT_THAT(Classify(session, mode, &unformatted),
                UnorderedElementsAreArray(expected));
    EXPECT_THAT(unformatted, ElementsAre("black fmt.py:1:1"));
  }
}

TEST_F(HoldTheLineRepositoryTest, WithoutUpstreamEveryFindingIsUnspecified) {
  SessionOptions options;
  options.skip_upstream = true;
  auto session = Start(options);
  ASSERT_FALSE(session->upstream_info_.has_value());
  EXPECT_THAT(Classify(session, HoldTheLineMode::kLine, nullptr),
              UnorderedElementsAreArray({
                  "0 flake8 fmt.py:1 E225",
                  "0 flake8 moved.py:3 F401",
                  "0 flake8 new_name.py:1 F401",
                  "0 flake8 uses.py:2 F821",
                  "0 shellcheck script.sh:3 SC2086",
                  "0 shellcheck script.sh:4 SC2086",
              }));
}

}  // namespace
}  // namespace torvy::cli::lint
