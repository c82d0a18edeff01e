/*
 * Runs GitClient and DiscoverGitDir against temporary repositories made with the git command line,
 * so that libgit2's view is compared with what git itself wrote. Each test builds its own
 * repository. Commit ids travel from git's text output through ParseOid into libgit2 calls.
 */
#include "torvy/cli/source_control/git_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::git {
namespace {

using source_control::testing::TempRepo;

// Drops trailing newlines from command output: in "abc\n" the last other character is at 2, so
// erasing starts at 3. For text of newlines alone, npos + 1 wraps to 0 and everything goes.
git_oid ParseOid(std::string text) {
  text.erase(text.find_last_not_of('\n') + 1);
  git_oid id;
  EXPECT_EQ(git_oid_fromstr(&id, text.c_str()), 0);
  return id;
}

// git_oid_tostr_s writes into one buffer per thread that the next call reuses. Returning a string
// copies the text, so it can be compared with a second id.
std::string Sha(const git_commit* commit) {
  return git_oid_tostr_s(git_commit_id(commit));
}

TEST(GitClientTest, OpensEnclosingRepository) {
  TempRepo repo;
  repo.Write("sub/dir/a.txt", "a");
  GitClient client(repo.path() / "sub/dir");
  ASSERT_NE(client.repository(), nullptr);
  // libgit2 reports the work tree with a trailing slash, and appending an empty element gives the
  // expected path one too.
  EXPECT_EQ(std::filesystem::path(git_repository_workdir(client.repository())),
            repo.path() / "");
}

TEST(GitClientTest, OutsideAnyRepositoryThrows) {
  TempRepo plain(/*init=*/false);
  // Caught by hand because both the message and the error class are checked.
  try {
    GitClient client(plain.path());
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("could not find repository"));
    EXPECT_EQ(e.error_class(), GIT_ERROR_REPOSITORY);
  }
}

TEST(GitClientTest, EmptyPathHoldsNoRepository) {
  GitClient client("");
  EXPECT_EQ(client.repository(), nullptr);
  // libgit2 rejects the null repository with a negative result, which Check turns into an
  // Exception.
  EXPECT_THROW(client.IsIgnored("a"), Exception);
}

TEST(GitClientTest, ClassifiesAttributes) {
  TempRepo repo;
  repo.Write(".gitattributes", "*.a foo\n*.b -foo\n*.c foo=bar\n");
  GitClient client(repo.path());
  struct {
    const char* path;
    AttributeValue expected;
  } cases[] = {
      {"x.a", true},
      {"x.b", false},
      {"x.c", std::string("bar")},
      {"x.d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Flag 0 is libgit2's default order: attribute files in the work tree first, then the index.
    EXPECT_EQ(client.GetAttribute(0, c.path, "foo"), c.expected);
  }
}

TEST(GitClientTest, IsIgnored) {
  TempRepo repo;
  repo.Write(".gitignore", "*.log\n");
  GitClient client(repo.path());
  EXPECT_TRUE(client.IsIgnored("a.log"));
  EXPECT_FALSE(client.IsIgnored("a.txt"));
}

TEST(GitClientTest, WalksCommitsUpToStop) {
  TempRepo repo;
  const git_oid first = ParseOid(repo.CommitAll("first"));
  const git_oid second = ParseOid(repo.CommitAll("second"));
  const git_oid third = ParseOid(repo.CommitAll("third"));
  // An orphan branch starts without a parent, so the next commit shares no history with the first
  // three.
  repo.Git({"checkout", "-q", "--orphan", "other"});
  const git_oid unrelated = ParseOid(repo.CommitAll("unrelated"));

  GitClient client(repo.path());
  auto parent = client.WalkCommits(second, third);
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_TRUE(git_oid_equal(git_commit_id(parent[0].get()), &third));

  // The walk gives third, then second, and leaves out first as the stop.
  auto two = client.WalkCommits(first, third);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(Sha(two[1].get()), git_oid_tostr_s(&second));

  // Two ways to an empty result: the stop is the start itself, or it is never reached.
  EXPECT_TRUE(client.WalkCommits(third, third).empty());
  EXPECT_TRUE(client.WalkCommits(unrelated, third).empty());
}

TEST(GitClientTest, IteratesBranches) {
  TempRepo repo;
  repo.CommitAll("first");
  // Creates the branch without switching to it, so HEAD is still on main until SetHead below.
  repo.Git({"branch", "feature/x"});
  GitClient client(repo.path());
  auto iterator = client.NewBranchIterator(GIT_BRANCH_LOCAL);
  std::vector<std::string> names;
  while (ReferencePtr reference = client.NextBranch(iterator.get())) {
    names.push_back(client.BranchName(reference.get()));
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("main", "feature/x"));
  // Exhausted: still no error.
  EXPECT_EQ(client.NextBranch(iterator.get()), nullptr);

  client.SetHead("refs/heads/feature/x");
  EXPECT_EQ(repo.Git({"symbolic-ref", "HEAD"}), "refs/heads/feature/x\n");
}

TEST(GitClientTest, LookupOfMissingCommitThrows) {
  TempRepo repo;
  GitClient client(repo.path());
  // Forty hex digits parse as a valid id, so the failure comes from the look-up and not from
  // ParseOid.
  EXPECT_THROW(client.LookupCommit(ParseOid(std::string(40, '1'))), Exception);
}

TEST(DiscoverGitDirTest, FindsTheMainGitDirectory) {
  TempRepo repo;
  repo.Write("a/b.txt", "b");
  // Adding a work tree below needs a commit to check out.
  repo.CommitAll("first");
  const auto git_dir = repo.path() / ".git";
  EXPECT_EQ(DiscoverGitDir(repo.path()), git_dir);
  // The same directory with and without a trailing slash must give the same answer.
  EXPECT_EQ(DiscoverGitDir(repo.path() / "a/"), git_dir);
  EXPECT_EQ(DiscoverGitDir(repo.path() / "a"), git_dir);

  // A linked work tree answers with the main repository's.
  TempRepo worktrees(/*init=*/false);
  const auto linked = worktrees.path() / "linked";
  repo.Git({"worktree", "add", "-q", "--", linked.string()});
  EXPECT_EQ(DiscoverGitDir(linked), git_dir);

  TempRepo plain(/*init=*/false);
  EXPECT_EQ(DiscoverGitDir(plain.path()), std::nullopt);
}

TEST(DiscoverGitDirTest, SubmoduleHasNone) {
  TempRepo inner;
  // The inner repository needs a commit, or the submodule would have nothing to check out.
  inner.CommitAll("inner");
  TempRepo outer;
  // Git refuses local file transport for submodule clones by default, so it is allowed for this
  // one command.
  outer.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", "--",
             inner.root(), "mod"});
  EXPECT_EQ(DiscoverGitDir(outer.path() / "mod"), std::nullopt);
}

}  // namespace
}  // namespace torvy::cli::git
