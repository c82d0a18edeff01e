// The default plugin's linters run through Linter::Lint on files of a real
// git repository: command line, environment, exit code and parser
// together, as a lint run will use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

constexpr char kDefaultPluginConfig[] = R"(version: 0.1
lint:
  enabled: [flake8, yamllint, black, gofmt, clang-format, shellcheck, stylelint]
)";

struct ToolCase {
  std::string linter;
  std::map<std::string, std::string> files;
  std::vector<std::string> targets;
  // Per target, the codes of its diagnostics (any order, at least these);
  // for a formatter, "fix" when it changes the file and nothing when not.
  std::map<std::string, std::vector<std::string>> expected;
};

// The diagnostic codes of a diagnostics result, or "fix" per change of a
// formatter's result.
std::vector<std::string> ToolResultCodes(const LintResultsFactory& factory) {
  std::vector<std::string> codes;
  if (auto* diagnostics =
          dynamic_cast<const DiagnosticsLintResults::Factory*>(&factory)) {
    for (const Diagnostic& d : diagnostics->diagnostics()) {
      codes.push_back(d.diagnostic_name);
    }
    return codes;
  }
  codes.assign(factory.ResultCount(), "fix");
  return codes;
}

class LinterRunToolsTest : public testing::LinterRunTest {
 protected:
  void SetUp() override {
    Start(kDefaultPluginConfig);
    // The npm tools that scripts/setup installs run from the PATH too.
    const std::string npm_bin =
        (test_support::SourceDir() / ".cache/npm-tools/node_modules/.bin")
            .string();
    session_->environment_.Set(
        "PATH",
        npm_bin + ":" +
            std::string(session_->environment_.Get("PATH").value_or("")));
  }
};

TEST_F(LinterRunToolsTest, DefaultPluginLintersFindTheirIssues) {
  const std::vector<ToolCase> cases = {
      {"flake8",
       {{"a.py", "import os\n"}, {"b.py", "x=1\n"}, {"c.py", "x = 1\n"}},
       {"a.py", "b.py", "c.py"},
       {{"a.py", {"F401"}}, {"b.py", {"E225"}}, {"c.py", {}}}},
      {"yamllint",
       {{"a.yaml", "---\nkey: value\nkey: other\n"}},
       {"a.yaml"},
       {{"a.yaml", {"key-duplicates"}}}},
      {"shellcheck",
       {{"a.sh", "#!/bin/sh\necho $1\n"}},
       {"a.sh"},
       {{"a.sh", {"SC2086"}}}},
      {"stylelint",
       {{".stylelintrc.json", R"({"rules": {"color-no-invalid-hex": true}})"},
        {"a.css", "a { color: #ggg; }\n"}},
       {"a.css"},
       {{"a.css", {"color-no-invalid-hex"}}}},
      {"black", {{"a.py", "x=1\n"}}, {"a.py"}, {{"a.py", {"fix"}}}},
      {"black", {{"a.py", "x = 1\n"}}, {"a.py"}, {{"a.py", {}}}},
      {"clang-format",
       {{"a.c", "int  main( ){return 0;}\n"}},
       {"a.c"},
       {{"a.c", {"fix"}}}},
      {"gofmt",
       {{"a.go", "package main\nfunc main(){}\n"}},
       {"a.go"},
       {{"a.go", {"fix"}}}},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.linter + " on " + c.targets.front());
    for (const auto& [path, contents] : c.files) Write(path, contents);
    source_control::testing::Git(repo_, {"add", "-A"});
    const Linter& linter = Find(c.linter);
    LintAction action = Action(linter, c.targets);
    action.batch = action.paths.size() > 1;
    const LintResultsMap results = Lint(linter, action);
    for (const auto& [target, codes] : c.expected) {
      SCOPED_TRACE(target);
      auto it = results.find(base::RelativePath(target));
      ASSERT_NE(it, results.end());
      if (codes.empty()) {
        EXPECT_THAT(ToolResultCodes(*it->second), ElementsAreArray(codes));
      } else {
        EXPECT_THAT(ToolResultCodes(*it->second), IsSupersetOf(codes));
      }
    }
  }
}

TEST_F(LinterRunToolsTest, AFailingToolIsNamedWithItsExitCode) {
  // ShellCheck ends with 2 for a file it cannot read.
  const Linter& shellcheck = Find("shellcheck", "lint");
  LintAction action = Action(shellcheck, {"missing.sh"});
  std::string cause;
  try {
    Lint(shellcheck, action);
  } catch (const LintActionException& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
      cause = nested.what();
    }
  }
  EXPECT_EQ(cause, "shellcheck exited with exit_code=2");
}

}  // namespace
}  // namespace torvy::cli::lint
