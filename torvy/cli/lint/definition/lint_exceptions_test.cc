/*
 * Checks the fixed messages and that a LintActionException can still write its report after the
 * run it describes has ended. The main test makes the exception inside a block, lets the run's
 * objects go, and only then reads the record. The other starts from a file that cannot be opened.
 */
#include "torvy/cli/lint/definition/lint_exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/definition/lint_action.h"

namespace torvy::cli::lint {
namespace {

using ::testing::HasSubstr;

TEST(LintExceptions, Messages) {
  EXPECT_STREQ(LintCancellationException("flake8").what(), "flake8 cancelled");
  EXPECT_STREQ(BatchFailureException().what(), "Batch Skipped");
}

// Parses what WriteYaml emitted, so the tests can look up single keys without depending on layout.
YAML::Node Written(const base::AbstractTorvyException& e) {
  YAML::Emitter out;
  e.WriteYaml(out);
  return YAML::Load(out.c_str());
}

// The record outlives the run: its files and roots are gone by the time a
// report is written.
TEST(LintActionException, KeepsTheRecordOfTheRunAndTheCause) {
  std::optional<LintActionException> kept;
  std::exception_ptr thrown;
  {
    auto dir = base::AutoDeleteDir::Create("lint-exception-test");
    const base::AbsolutePath extra(dir.path() / "out.sarif");
    std::ofstream(extra.path()) << "finding\n";
    base::AbsolutePath root("/repo");
    std::vector<base::RelativePath> paths{"a.py"};
    ActionResult result(root, root, root, paths);
    result.linter.invocation.command = {"flake8", "a.py"};
    result.linter.exit_code = 3;
    result.tmpfile = "tmp text\n";
    result.additional_files.insert(extra);
    try {
      try {
        throw std::runtime_error("parser broke");
      } catch (...) {
        // Called inside the handler, so the active "parser broke" becomes the nested cause. The
        // thrown type derives from LintActionException, which is why the outer handler matches.
        std::throw_with_nested(LintActionException(result));
      }
    } catch (const LintActionException&) {
      // The exception_ptr keeps the exception alive past the block, while `dir`, `root`, `paths`
      // and `result` are destroyed at its end.
      thrown = std::current_exception();
    }
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const LintActionException& e) {
    EXPECT_STREQ(e.what(), "lint action error");
    const YAML::Node doc = Written(e);
    EXPECT_EQ(doc["linter"]["exit_code"].as<int>(), 3);
    EXPECT_EQ(doc["linter"]["tmpfile"].as<std::string>(), "tmp text\n");
    // The key is the path in the removed directory, unknown out here, so the single entry is taken
    // by position.
    EXPECT_EQ(
        doc["linter"]["additional_files"].begin()->second.as<std::string>(),
        "finding\n");
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "parser broke");
    }
  }
}

TEST(LintActionException, UnreadableFileStillGivesAReport) {
  base::AbsolutePath root("/repo");
  std::vector<base::RelativePath> paths{"a.py"};
  ActionResult result(root, root, root, paths);
  // The open fails while the record is being written. The constructor must catch that and store a
  // map with just record_error.
  result.additional_files.insert(base::AbsolutePath("/nonexistent/out.sarif"));
  LintActionException e(result);
  EXPECT_THAT(Written(e)["record_error"].as<std::string>(),
              HasSubstr("/nonexistent/out.sarif"));
}

}  // namespace
}  // namespace torvy::cli::lint
