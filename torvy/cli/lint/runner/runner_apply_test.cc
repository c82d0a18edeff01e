// Applying fixes through a runner that linted a real git repository with
// shellcheck (fixes of single findings) and clang-format (whole-file
// rewrites): backups, the check counters, index sessions and discards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/repo_testing.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"
#include "torvy/cli/source_control/git_test_util.h"
#include "torvy/cli/source_control/no_source_control.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Binary mode keeps the bytes exactly as they are on disk. A file that cannot be opened reads as
// an empty string, so a lost file shows up as a failed comparison rather than as an exception.
std::string ApplyTestRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two unquoted expansions: shellcheck offers a fix for each.
constexpr char kScript[] = "#!/bin/sh\necho $1\necho $2\n";
constexpr char kApplyUnformatted[] = "int  main( ){return 0;}\n";

// index selects the repository's own index, while index_file names another index file to stage
// into. The tests set one, the other or neither, and LintAll fills in the remaining options.
SessionOptions ApplyTestOptions(bool index,
                                std::optional<std::string> index_file) {
  SessionOptions options;
  options.index = index;
  options.index_file = std::move(index_file);
  return options;
}

// Each test gets a fresh temporary directory with its own repository, so the tests may rewrite
// files, the index and locks without affecting each other.
class RunnerApplyTest : public ::testing::Test {
 protected:
  // Everything is committed at the end, so HEAD, the index and the work tree agree when a test
  // starts. The index tests rely on this: a later diff shows only what the test or the runner
  // changed.
  RunnerApplyTest() {
    testing::IsolateUserDirectories(env_, dir_.path());
    testing::InitLintRepo(
        repo_, "version: 0.1\nlint:\n  enabled: [shellcheck, clang-format]\n");
    WriteFile(repo_ / "one" / "main.cc", kApplyUnformatted);
    WriteFile(repo_ / "two" / "main.cc", kApplyUnformatted);
    WriteFile(repo_ / "run.sh", kScript);
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "first"});
  }

  std::unique_ptr<Runner> LintAll(SessionOptions options,
                                  std::vector<std::string> paths) {
    // The session is built from this context, so it is kept in the fixture and lives longer than
    // the runner returned to the test. A second call in the same test would replace it.
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    options.skip_upstream = true;
    options.session_type = SessionType::kCli;
    auto session = std::make_shared<SessionContext>(*app_, std::move(options));
    auto cache = std::make_shared<LintResultsFactoryCache>(
        base::AbsolutePath(dir_.path() / "results"),
        LintResultsFactoryCache::Hooks{});
    auto canceller = std::make_shared<Canceller>(session->GetLintContext(),
                                                 LinterQueryOptions{});
    auto runner = std::make_unique<Runner>(
        cache, session, std::make_shared<boost::asio::thread_pool>(2),
        canceller);
    for (const std::string& path : paths) {
      // The paths are queued directly, relative to the repository root, so a test sees findings
      // only for the files it names.
      RunnerTestPeer::State(*runner).to_lint_.emplace_back(path);
    }
    runner->Lint();
    return runner;
  }

  // Applies fix 0 of every finding that `linter` raises, skipping others.
  static void ApplyAllOf(Runner& runner, const std::string& linter) {
    // The review is over when there are no current findings or they are at their end. The loop
    // ends only because both calls below move the review on. A failed ASSERT leaves this helper,
    // not the calling test.
    while (RunnerTestPeer::State(runner).current_findings_ != nullptr &&
           !RunnerTestPeer::State(runner).current_findings_->AtEnd()) {
      if (RunnerTestPeer::State(runner).current_findings_->LinterName() ==
          linter) {
        ASSERT_TRUE(runner.ApplyCurrentFinding(0));
      } else {
        ASSERT_TRUE(runner.SkipCurrentFinding());
      }
    }
  }

  // Backup file name -> content.
  static std::map<std::string, std::string> BackupFiles(const Runner& runner) {
    std::map<std::string, std::string> files;
    // Dereferences backups_, so callers first assert that it has a value.
    for (const auto& entry : fs::directory_iterator(
             RunnerTestPeer::State(runner).backups_->dir_.path())) {
      files[entry.path().filename().string()] = ApplyTestRead(entry.path());
    }
    return files;
  }

  // Declared first because repo_ is initialised from its path. Members are destroyed in reverse
  // order, so the directory also outlives app_.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("runner-apply-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<context::AppContext> app_;
};

// run.sh has two findings, for $1 and $2, and both get fixed. The second fix must neither add a
// backup nor replace the first one, which would then hold a half-fixed script.
TEST_F(RunnerApplyTest, OneBackupPerFileHoldingTheTextBeforeTheFirstFix) {
  auto runner = LintAll(ApplyTestOptions(false, std::nullopt), {"run.sh"});
  ApplyAllOf(*runner, "shellcheck");
  EXPECT_EQ(ApplyTestRead(repo_ / "run.sh"),
            "#!/bin/sh\necho \"$1\"\necho \"$2\"\n");
  ASSERT_TRUE(RunnerTestPeer::State(*runner).backups_.has_value());
  ASSERT_EQ(RunnerTestPeer::State(*runner).backups_->files_.size(), 1u);
  // The map goes from the path relative to the root to the name of the backup file. The name is a
  // reference into the runner's state, so it must not be used after the reset below.
  const std::string& name =
      RunnerTestPeer::State(*runner).backups_->files_.at("run.sh");
  EXPECT_THAT(name, ::testing::MatchesRegex("[A-Za-z0-9]{10}-run\\.sh"));
  EXPECT_THAT(
      BackupFiles(*runner),
      ElementsAre(std::pair<const std::string, std::string>(name, kScript)));
  const LandingState state = runner->ComputeLandingState();
  // Counts fixes, not files: two fixes in one script give 2, although there is one backup.
  EXPECT_EQ(state.check_stats.autofixed_linter_issue_count, 2u);
  EXPECT_EQ(state.check_stats.autofixed_formatter_issue_count, 0u);

  // The backups go with the runner.
  const fs::path dir = RunnerTestPeer::State(*runner).backups_->dir_.path();
  // dir is a copy of the path, so it can still be checked once the runner and its backups_ are
  // gone.
  runner.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RunnerApplyTest, EqualNamesInTwoDirectoriesGetTwoBackups) {
  auto runner = LintAll(ApplyTestOptions(false, std::nullopt),
                        {"one/main.cc", "two/main.cc"});
  ApplyAllOf(*runner, "clang-format");
  EXPECT_NE(ApplyTestRead(repo_ / "one" / "main.cc"), kApplyUnformatted);
  EXPECT_NE(ApplyTestRead(repo_ / "two" / "main.cc"), kApplyUnformatted);
  ASSERT_TRUE(RunnerTestPeer::State(*runner).backups_.has_value());
  const auto& files = RunnerTestPeer::State(*runner).backups_->files_;
  ASSERT_EQ(files.size(), 2u);
  // Both names end in "-main.cc", so only the ten characters in front keep the second backup from
  // overwriting the first.
  EXPECT_NE(files.at("one/main.cc"), files.at("two/main.cc"));
  for (const auto& [name, text] : BackupFiles(*runner)) {
    EXPECT_THAT(name, ::testing::EndsWith("-main.cc"));
    EXPECT_EQ(text, kApplyUnformatted);
  }
  const LandingState state = runner->ComputeLandingState();
  // A whole-file rewrite counts once per file, here 1 + 1, and goes to the formatter counter only.
  EXPECT_EQ(state.check_stats.autofixed_formatter_issue_count, 2u);
  EXPECT_EQ(state.check_stats.autofixed_linter_issue_count, 0u);
}

TEST_F(RunnerApplyTest, WithoutAFindingNothingHappens) {
  WriteFile(repo_ / "clean.sh", "#!/bin/sh\necho \"$1\"\n");
  auto runner = LintAll(ApplyTestOptions(false, std::nullopt), {"clean.sh"});
  // False means there was no finding to act on. The backups are created on demand, so backups_ is
  // still empty afterwards.
  EXPECT_FALSE(runner->ApplyCurrentFinding(0));
  EXPECT_FALSE(RunnerTestPeer::State(*runner).backups_.has_value());
}

TEST_F(RunnerApplyTest, VanishedFileBecomesADiscard) {
  auto runner =
      LintAll(ApplyTestOptions(false, std::nullopt), {"one/main.cc", "run.sh"});
  ASSERT_NE(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  // Whatever comes first, its file goes before the fix.
  const std::string linter =
      RunnerTestPeer::State(*runner).current_findings_->LinterName();
  // The linter name and the files are copied, because applying moves the review on and changes
  // current_findings_.
  const std::vector<base::RelativePath> files =
      RunnerTestPeer::State(*runner).current_findings_->AffectedFiles();
  ASSERT_EQ(files.size(), 1u);
  fs::remove(repo_ / files[0].path());
  // True although no fix could be written: the finding was dealt with by recording a discard and
  // moving on.
  EXPECT_TRUE(runner->ApplyCurrentFinding(0));
  ASSERT_EQ(RunnerTestPeer::State(*runner).discards_.size(), 1u);
  EXPECT_EQ(RunnerTestPeer::State(*runner).discards_[0].file_path, files[0]);
  EXPECT_EQ(RunnerTestPeer::State(*runner).discards_[0].linter_name, linter);
  EXPECT_EQ(RunnerTestPeer::State(*runner).discards_[0].reason,
            DiscardReason::kNotFound);
  // The review went on to the other file's findings.
  ASSERT_NE(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  EXPECT_NE(
      RunnerTestPeer::State(*runner).current_findings_->AffectedFiles().at(0),
      files[0]);
}

// The shadow tree of an index session holds its own copy of a file only
// where the index and the working tree differ.
constexpr char kWorkingText[] = "int  main( ){return 1;}\n";

TEST_F(RunnerApplyTest, IndexSessionFixesTheWorkTreeAndStagesIt) {
  auto runner = LintAll(ApplyTestOptions(true, std::nullopt), {"one/main.cc"});
  // Holds because the index and the work tree have the same text for this file. The next test
  // covers the case where they differ.
  ASSERT_TRUE(runner->CurrentFixesApplicable());
  ApplyAllOf(*runner, "clang-format");
  EXPECT_EQ(ApplyTestRead(repo_ / "one" / "main.cc"),
            "int main() { return 0; }\n");
  const std::string staged =
      Git(repo_, {"diff", "--cached", "--", "one/main.cc"});
  // The cached diff compares the index with HEAD, so the removed line is the committed text and
  // the added line is the staged fix.
  EXPECT_THAT(staged, HasSubstr("-int  main( ){return 0;}"));
  EXPECT_THAT(staged, HasSubstr("+int main() { return 0; }"));
  // Index and work tree agree again.
  EXPECT_EQ(Git(repo_, {"diff", "--", "one/main.cc"}), "");
  ASSERT_TRUE(RunnerTestPeer::State(*runner).backups_.has_value());
  // Backups belong to the work tree, the tree whose files the fix overwrites, and not to the
  // session's own tree.
  EXPECT_EQ(RunnerTestPeer::State(*runner).backups_->root_.path(), repo_);
}

TEST_F(RunnerApplyTest, IndexSessionLeavesAFileTheWorkTreeChanged) {
  // Written but not added: the index still returns 0 while the work tree returns 1. A fix computed
  // from the index text would lose the user's edit.
  WriteFile(repo_ / "one" / "main.cc", kWorkingText);
  auto runner = LintAll(ApplyTestOptions(true, std::nullopt), {"one/main.cc"});
  ASSERT_NE(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  EXPECT_FALSE(runner->CurrentFixesApplicable());
  // The finding is passed over and still reported as handled. It was the only one, so the review
  // ends and current_findings_ becomes null.
  EXPECT_TRUE(runner->ApplyCurrentFinding(0));
  EXPECT_EQ(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  EXPECT_EQ(ApplyTestRead(repo_ / "one" / "main.cc"), kWorkingText);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--", "one/main.cc"}), "");
  // Unlike a vanished file, a file that differs from the index leaves no discard.
  EXPECT_TRUE(RunnerTestPeer::State(*runner).discards_.empty());
}

TEST_F(RunnerApplyTest, IndexThatCannotBeReadFailsBeforeTheFix) {
  const fs::path index = dir_.path() / "index";
  // Works on a copy, so damaging it leaves the repository's own index intact.
  fs::copy_file(repo_ / ".git" / "index", index);
  auto runner =
      LintAll(ApplyTestOptions(false, index.string()), {"one/main.cc"});
  ASSERT_NE(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  // Damaged only after linting, so the session starts on a readable index and the failure comes
  // from applying the fix.
  WriteFile(index, "not an index");
  try {
    runner->ApplyCurrentFinding(0);
    FAIL() << "a damaged index was written";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Error writing formatting changes to index "));
  }
  // Nothing took the fix.
  EXPECT_EQ(ApplyTestRead(repo_ / "one" / "main.cc"),
            "int  main( ){return 0;}\n");
}

TEST_F(RunnerApplyTest, ALockedIndexFileIsSaidBeforeTheFix) {
  // The lock beside whichever index file the session stages into.
  const fs::path index = dir_.path() / "index";
  fs::copy_file(repo_ / ".git" / "index", index);
  auto runner =
      LintAll(ApplyTestOptions(false, index.string()), {"one/main.cc"});
  ASSERT_NE(RunnerTestPeer::State(*runner).current_findings_, nullptr);
  // Git marks an index as being written by a file with the same name plus ".lock" beside it. Its
  // existence is what counts, so empty content is enough.
  WriteFile(dir_.path() / "index.lock", "");
  try {
    runner->ApplyCurrentFinding(0);
    FAIL() << "a locked index was written";
  } catch (const base::SituationException& e) {
    EXPECT_THAT(e.what(), HasSubstr("The git index is locked: " +
                                    (dir_.path() / "index.lock").string()));
  }
  // The unchanged text shows that the lock is noticed before the work tree is written.
  EXPECT_EQ(ApplyTestRead(repo_ / "one" / "main.cc"),
            "int  main( ){return 0;}\n");
}

TEST_F(RunnerApplyTest, IndexOutsideGitFails) {
  // A session cannot start on the index outside git; a source control
  // without an index stands for one.
  auto runner = LintAll(ApplyTestOptions(true, std::nullopt), {"one/main.cc"});
  // Replaced after LintAll, so there is already a finding to apply when the index turns out to be
  // missing.
  RunnerTestPeer::State(*runner).session_context_->source_control_ =
      std::make_shared<source_control::NoSourceControl>(
          base::AbsolutePath(repo_));
  try {
    runner->ApplyCurrentFinding(0);
    FAIL() << "staged without git";
  } catch (const std::runtime_error& e) {
    // The whole message is compared: the runner's prefix "Error writing formatting changes to
    // index " followed by the source control's own "Index not implemented".
    EXPECT_STREQ(e.what(),
                 "Error writing formatting changes to index Index not "
                 "implemented");
  }
}

}  // namespace
}  // namespace torvy::cli::lint
