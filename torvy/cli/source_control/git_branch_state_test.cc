/*
 * Drives real git into conflicts and checks the state reported while each operation is stopped
 * halfway. The tests start from the same two diverging branches and cover the main work tree, a
 * linked one and a directory without a repository. Commands meant to stop on a conflict go through
 * testing::Run, the others through the repository helper.
 */
#include "torvy/cli/source_control/git_branch_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

using testing::TempRepo;

// Two branches that change one line differently.
void MakeConflict(const TempRepo& repo) {
  // Leaves HEAD on main, with main and other each one commit past "base", so that merging or
  // rebasing one onto the other stops at a.txt.
  repo.Write("a.txt", "base\n");
  repo.CommitAll("base");
  repo.Git({"checkout", "-q", "-b", "other"});
  repo.Write("a.txt", "other\n");
  repo.CommitAll("other");
  repo.Git({"checkout", "-q", "main"});
  repo.Write("a.txt", "main\n");
  repo.CommitAll("main");
}

TEST(GitBranchStateTest, NamesTheEnumerators) {
  EXPECT_EQ(ToString(GitBranchState::kNormal), "kNormal");
  EXPECT_EQ(ToString(GitBranchState::kRebase), "kRebase");
}

TEST(GitBranchStateTest, OperationsInProgress) {
  TempRepo repo;
  MakeConflict(repo);
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kNormal);

  testing::Run({"git", "merge", "-q", "other"}, repo.path());
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kMerge);
  // Each operation is aborted before the next begins, so that its marker cannot decide a later
  // answer.
  repo.Git({"merge", "--abort"});

  testing::Run({"git", "rebase", "other"}, repo.path());
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kRebase);
  // A merge marker as well: the merge is reported.
  testing::WriteFile(repo.path() / ".git/MERGE_HEAD", "x\n");
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kMerge);
  std::filesystem::remove(repo.path() / ".git/MERGE_HEAD");
  repo.Git({"rebase", "--abort"});

  repo.Write("a.txt", "main again\n");
  repo.CommitAll("again");
  // HEAD~1 is the commit "main", whose line "again" has since changed, so undoing it conflicts and
  // leaves REVERT_HEAD.
  testing::Run({"git", "revert", "--no-edit", "HEAD~1"}, repo.path());
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kRevert);
  repo.Git({"revert", "--abort"});

  testing::Run({"git", "cherry-pick", "other"}, repo.path());
  // A stopped cherry-pick is not among the known markers. Checking its own marker first shows that
  // the pick really is in progress and that kNormal is no accident.
  ASSERT_TRUE(std::filesystem::exists(repo.path() / ".git/CHERRY_PICK_HEAD"));
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kNormal);
}

TEST(GitBranchStateTest, LinkedWorktreeHasItsOwnMarkers) {
  TempRepo repo;
  MakeConflict(repo);
  TempRepo parent(/*init=*/false);
  const auto linked = parent.path() / "linked";
  repo.Git(
      {"worktree", "add", "-q", "-b", "side", "--", linked.string(), "other"});
  // In a linked work tree ".git" is a file, and the merge marker goes into that tree's private
  // directory inside the main ".git". Hence the main tree still reports kNormal.
  testing::Run({"git", "merge", "-q", "main"}, linked);
  EXPECT_EQ(GetGitBranchState(linked.string()), GitBranchState::kMerge);
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kNormal);
}

TEST(GitBranchStateTest, ReadsTheGivenRootNotTheWorkingDirectory) {
  TempRepo repo;
  MakeConflict(repo);
  testing::Run({"git", "merge", "-q", "other"}, repo.path());
  // The test runs elsewhere; the root decides.
  ASSERT_NE(std::filesystem::current_path(), repo.path());
  EXPECT_EQ(GetGitBranchState(repo.root()), GitBranchState::kMerge);
}

TEST(GitBranchStateTest, OutsideAnyRepositoryWarnsAndIsNormal) {
  TempRepo plain(/*init=*/false);
  // Must be in place before the call, or the warning would be missed.
  testing::LogCapture log;
  // Opening fails, and the fallback directory does not exist, so no marker is found.
  EXPECT_EQ(GetGitBranchState(plain.root()), GitBranchState::kNormal);
  EXPECT_THAT(log.text(),
              ::testing::HasSubstr("warning Failed to read git file " +
                                   plain.root() + "/.git"));
}

}  // namespace
}  // namespace torvy::cli::source_control
