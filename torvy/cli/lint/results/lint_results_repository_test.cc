// Results made for the files of a real git repository: shown, stored as the
// result cache stores them, restored, and applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets the linter name and the formatter flag and leaves the rest of ResultsBase at its defaults.
ResultsBase Base(std::string linter, bool formatter = false) {
  ResultsBase base;
  base.linter_name = std::move(linter);
  base.is_formatter = formatter;
  return base;
}

// Puts git and a fixed identity in front of the arguments, so that commit works on a machine
// without any git configuration. The vector is taken by value because it is changed here. A
// non-zero exit fails the test with git's error text but still returns the captured output.
std::string RunGit(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c",
                             "user.email=t@example.invalid"});
  base::ExecuteOptions options;
  options.run_from = repo.string();
  options.capture_stdout = true;
  options.capture_stderr = true;
  const base::ExecutionResult result = base::Execute(args, options);
  EXPECT_EQ(result.exit_code, 0) << result.std_err;
  return result.std_out;
}

// The factory the cache would give back for a stored diagnostics result.
std::shared_ptr<DiagnosticsLintResults::Factory> Restore(
    const proto::v1::CheckToolResult& stored) {
  std::vector<Diagnostic> diagnostics;
  for (const auto& d : stored.diagnostics_result().diagnostics()) {
    diagnostics.push_back(DiagnosticFromProto(d));
  }
  // The group is given again as a literal and has to match the one used for the first factory, or
  // the two would differ in more than the trip through the wire.
  return std::make_shared<DiagnosticsLintResults::Factory>(
      Base(stored.diagnostics_result().linter_name()), "group",
      std::move(diagnostics));
}

// Follows one diagnostic and one formatting result from creation to the changed file, with git's
// own view of the working tree as the final judge.
TEST(LintResultsRepositoryTest, ShowStoreRestoreAndApply) {
  auto dir = base::AutoDeleteDir::Create("results-repo-test");
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "scripts");
  std::ofstream(repo / "scripts/run.sh") << "#!/bin/sh\necho $1\n";
  std::ofstream(repo / "setup.py") << "x  =  1\n";
  RunGit(repo, {"init", "-q"});
  RunGit(repo, {"add", "."});
  // The commit is the baseline: later status and diff output then shows just what the applied
  // fixes wrote.
  RunGit(repo, {"commit", "-q", "-m", "initial"});
  const base::AbsolutePath root(repo);
  // Taken after the files are written, so their modification times are not later than the time
  // handed to each MakeResults call.
  const auto since = fs::file_time_type::clock::now();

  // What a shellcheck run in scripts/ would report, paths resolved as the
  // parsers resolve them.
  const std::vector<base::RelativePath> targets{"run.sh"};
  ActionResult run(root, root, root, targets);
  // The reported name is relative to this directory, so run.sh has to resolve to scripts/run.sh,
  // which the issue text is checked for below.
  run.linter.invocation.run_from = (repo / "scripts").string();
  Diagnostic quote;
  quote.file_path = MakeDiagnosticPath(run, "run.sh");
  quote.line = 2;
  quote.column = 6;
  quote.message = "Double quote to prevent globbing and word splitting.";
  quote.diagnostic_name = "SC2086";
  quote.level = Level::kNote;
  // The two numbers are length 2 and offset 15: the first line takes 10 bytes with its newline and
  // "echo " another 5, so $1 starts at byte 15. The path is absolute here, unlike the relative one
  // above, to cover both forms.
  quote.autofix_options.push_back(
      {"",
       {{MakeDiagnosticPath(run, (repo / "scripts/run.sh").string()), 2, 15,
         "\"$1\""}}});
  // The same finding on a file outside the repository. The count of 1 below shows that the factory
  // leaves it out.
  Diagnostic outside = quote;
  outside.file_path = MakeDiagnosticPath(run, "/usr/bin/env");
  const auto factory = std::make_shared<DiagnosticsLintResults::Factory>(
      Base("shellcheck"), "group", std::vector<Diagnostic>{quote, outside});
  ASSERT_EQ(factory->ResultCount(), 1u);

  auto cursor = factory->MakeResults(root, since);
  const std::string issue = cursor->IssueText();
  EXPECT_THAT(issue, HasSubstr("scripts/run.sh"));
  EXPECT_THAT(issue, HasSubstr("shellcheck/SC2086"));
  const std::vector<FixPreview> previews = cursor->RenderFixes();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_THAT(previews[0].text, HasSubstr("echo \"$1\""));

  // Through the wire and back, as the result cache keeps it.
  proto::v1::CheckToolResult stored;
  ASSERT_TRUE(stored.ParseFromString(factory->Serialize().SerializeAsString()));
  auto restored = Restore(stored)->MakeResults(root, since);
  // Equal text and equal previews show that storing lost nothing the user gets to see.
  EXPECT_EQ(restored->IssueText(), issue);
  ASSERT_EQ(restored->RenderFixes().size(), 1u);
  EXPECT_EQ(restored->RenderFixes()[0].text, previews[0].text);
  // Applying the only fix also uses up the cursor, so it comes after the checks of its text and
  // previews.
  restored->ApplyFix(0);
  EXPECT_TRUE(restored->AtEnd());

  const auto formatter = std::make_shared<FileOverwriteLintResults::Factory>(
      Base("black", true), "x  =  1\n", "x = 1\n", "setup.py");
  proto::v1::CheckToolResult formatted;
  ASSERT_TRUE(
      formatted.ParseFromString(formatter->Serialize().SerializeAsString()));
  // The stored message supplies the new text and the file name, while the old contents are passed
  // in again.
  auto format_cursor = std::make_shared<FileOverwriteLintResults::Factory>(
                           Base("black", true), "x  =  1\n",
                           formatted.formatting_result().replacement_text(),
                           formatted.formatting_result().file())
                           ->MakeResults(root, since);
  EXPECT_THAT(format_cursor->RenderFixes()[0].text, HasSubstr("x = 1"));
  format_cursor->ApplyFix(0);

  // A blank first column means nothing is staged, and M in the second means the working file
  // changed. The exact match also rules out stray files left by applying, which would show up as
  // untracked.
  EXPECT_EQ(RunGit(repo, {"status", "--porcelain"}),
            " M scripts/run.sh\n M setup.py\n");
  EXPECT_THAT(RunGit(repo, {"diff"}), HasSubstr("+echo \"$1\""));
  EXPECT_THAT(RunGit(repo, {"diff"}), HasSubstr("+x = 1"));
}

}  // namespace
}  // namespace torvy::cli::lint
