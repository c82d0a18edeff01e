/*
 * Runs GitSourceControl against real repositories that the git command line builds in temporary
 * directories. A test shapes history, index or configuration through TempRepo and testing::Git,
 * opens a GitSourceControl on the same directory, and compares its answers with commit ids and
 * file contents that it knows from building them. Several tests go on changing the repository
 * while the object is open, so its answers have to follow the disk and not the state found at
 * opening. The last test shares one object and one tree between threads.
 */
#include "torvy/cli/source_control/git_source_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

using ::testing::HasSubstr;
using testing::TempRepo;

// git itself, started in sub, would search upwards and find the repository; the constructor must
// refuse that directory instead.
TEST(GitSourceControlTest, OpensOnlyTheExactRoot) {
  TempRepo repo;
  repo.Write("sub/a.txt", "a");
  EXPECT_NO_THROW(GitSourceControl(repo.root()));
  EXPECT_THROW(GitSourceControl((repo.path() / "sub").string()),
               git::Exception);
}

TEST(GitSourceControlTest, HeadAndRevisions) {
  TempRepo repo;
  repo.Write("a.txt", "one");
  const std::string first = repo.CommitAll("first");
  repo.Write("a.txt", "two");
  const std::string second = repo.CommitAll("second");
  // With -a the tag is an object with an id of its own, so looking up v1 gives the commit's id
  // only if the tag is followed to its target.
  repo.Git({"tag", "-a", "-m", "annotated", "v1"});

  GitSourceControl source_control(repo.root());
  auto head = source_control.GetHeadCommit();
  EXPECT_EQ(head->GetSha(), second);
  // The name and address come from the environment that git_test_util.cc sets. The committer there
  // is a different person, so mixing up the two would show.
  EXPECT_EQ(head->GetAuthor(),
            std::make_pair(std::string("Test Author"),
                           std::string("author@example.com")));
  EXPECT_EQ(head->GetTree()->GetFileContents("a.txt"), "two");
  EXPECT_EQ(source_control.GetTree("HEAD~1")->GetSha(), first);
  EXPECT_EQ(
      source_control.GetTree("HEAD~1")->GetTree()->GetFileContents("a.txt"),
      "one");
  // An annotated tag names the commit it tags.
  EXPECT_EQ(source_control.GetTree("v1")->GetSha(), second);
  EXPECT_THROW(source_control.GetTree("no-such-revision"), git::Exception);
}

TEST(GitSourceControlTest, DetachedHead) {
  TempRepo repo;
  const std::string first = repo.CommitAll("first");
  repo.CommitAll("second");
  repo.Git({"checkout", "-q", "--detach", first});
  GitSourceControl source_control(repo.root());
  EXPECT_EQ(source_control.GetHeadCommit()->GetSha(), first);
  // HEAD sits on an ancestor of main, so the merge base of the two is that ancestor itself and not
  // the tip of main.
  EXPECT_EQ(source_control.GetDivergentCommit()->GetSha(), first);
  RepoConfig config;
  // The setting has to be on here: while it is off the answer is null anyway, and the check would
  // say nothing about a detached HEAD, which has no branch and so no upstream.
  config.use_branch_upstream = true;
  source_control.SetRepoConfig(config);
  EXPECT_EQ(source_control.GetUpstreamMergeBase(), nullptr);
}

// History forks at base: one commit follows on feature and one on main. There is no remote and no
// configured branch, so the local main is what feature is compared with.
TEST(GitSourceControlTest, DivergentCommitIsTheMergeBase) {
  TempRepo repo;
  const std::string base = repo.CommitAll("base");
  repo.Git({"checkout", "-q", "-b", "feature"});
  repo.CommitAll("feature work");
  repo.Git({"checkout", "-q", "main"});
  repo.CommitAll("main work");
  repo.Git({"checkout", "-q", "feature"});

  GitSourceControl source_control(repo.root());
  testing::LogCapture log;
  EXPECT_EQ(source_control.GetDivergentCommit()->GetSha(), base);
  EXPECT_THAT(log.text(), HasSubstr("info Computing merge base between "));
  EXPECT_THAT(log.text(),
              HasSubstr("info Resolved divergent commit as " + base));
  EXPECT_EQ(source_control.TryGetDivergentCommit()->GetSha(), base);

  // Another commit branches off where it does, whatever is checked out.
  repo.Git({"checkout", "-q", "main"});
  // Main moves on, and the branch made next forks from this commit. With main checked out again,
  // HEAD is the tip of main and its own merge base, hence main_head for the call without an
  // argument. Feature still forks at base, so the different answers show that the argument counts
  // and not HEAD.
  const std::string main_head = repo.CommitAll("more main work");
  repo.Git({"checkout", "-q", "-b", "later"});
  repo.CommitAll("later work");
  repo.Git({"checkout", "-q", "main"});
  EXPECT_EQ(source_control.GetDivergentCommit()->GetSha(), main_head);
  EXPECT_EQ(source_control.GetDivergentCommitOf("feature")->GetSha(), base);
  EXPECT_EQ(source_control.GetDivergentCommitOf("refs/heads/later")->GetSha(),
            main_head);
  EXPECT_THROW(source_control.GetDivergentCommitOf("no-such-revision"),
               git::Exception);
}

TEST(GitSourceControlTest, UnrelatedHistoriesGiveTheUserMessage) {
  TempRepo repo;
  repo.CommitAll("main");
  // An orphan branch starts with a commit that has no parent, so it shares no ancestor with main
  // and no merge base exists.
  repo.Git({"checkout", "-q", "--orphan", "orphan"});
  repo.CommitAll("orphan");
  GitSourceControl source_control(repo.root());
  try {
    source_control.GetDivergentCommit();
    // Without this the test would pass when nothing is thrown, since the expectation on the text
    // sits in the handler.
    FAIL() << "expected an exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to compute a merge base for this branch - this could "
                 "be due to a shallow checkout, or if this is an orphaned "
                 "branch.");
  }
  // Capturing starts after the throwing call, so the warning matched below comes from
  // TryGetDivergentCommit(), which turns the user error into null and a log line.
  testing::LogCapture log;
  EXPECT_EQ(source_control.TryGetDivergentCommit(), nullptr);
  EXPECT_THAT(log.text(),
              HasSubstr("warning Failed to resolve divergent commit due to "
                        "user error: Failed to compute a merge base"));
}

// Depth 1 brings only the tips, f2 and m2. Their common ancestor, base, stays behind in the
// origin, so the clone has both branches but no merge base between them.
TEST(GitSourceControlTest, ShallowCloneWithoutTheMergeBase) {
  TempRepo origin;
  origin.CommitAll("base");
  origin.Git({"checkout", "-q", "-b", "feature"});
  origin.CommitAll("f1");
  origin.CommitAll("f2");
  origin.Git({"checkout", "-q", "main"});
  origin.CommitAll("m1");
  origin.CommitAll("m2");

  TempRepo parent(/*init=*/false);
  const auto clone = parent.path() / "clone";
  testing::Git(parent.path(),
               {"clone", "-q", "--depth", "1", "--no-single-branch",
                "file://" + origin.root(), "--", clone.string()});
  testing::Git(clone, {"checkout", "-q", "feature"});
  GitSourceControl source_control(clone.string());
  source_control.SetRepoConfig({});
  EXPECT_EQ(source_control.GetTorvyBranch(), "main");
  EXPECT_THROW(source_control.GetDivergentCommit(), base::UserException);
  EXPECT_EQ(source_control.TryGetDivergentCommit(), nullptr);
}

// A linked worktree has its own HEAD, index and files but shares the branches of the main
// repository. That is why main is found from it, and why the divergent commit is base, where side
// was created.
TEST(GitSourceControlTest, LinkedWorktree) {
  TempRepo repo;
  repo.Write("a.txt", "a");
  const std::string base = repo.CommitAll("base");
  TempRepo parent(/*init=*/false);
  const auto linked = parent.path() / "linked";
  repo.Git({"worktree", "add", "-q", "-b", "side", "--", linked.string()});
  // Only the linked copy changes. The a.txt in the main work tree still matches the commit, so
  // reading the wrong work tree would leave the modified set empty.
  testing::WriteFile(linked / "a.txt", "changed in the linked tree");

  GitSourceControl source_control(linked.string());
  source_control.SetRepoConfig({});
  EXPECT_EQ(source_control.GetTorvyBranch(), "main");
  EXPECT_EQ(source_control.GetDivergentCommit()->GetSha(), base);
  PathSet modified;
  source_control.GetHeadCommit()->GetTree()->GetStatusFiles(
      {"."}, {}, {.modified = &modified});
  EXPECT_THAT(modified, ::testing::UnorderedElementsAre("a.txt"));
}

TEST(GitSourceControlTest, UnbornHeadThrowsGitErrors) {
  TempRepo repo;
  repo.CommitAll("main");
  // HEAD now names a branch that has no commit yet, so it cannot be resolved.
  repo.Git({"checkout", "-q", "--orphan", "fresh"});
  GitSourceControl source_control(repo.root());
  EXPECT_THROW(source_control.GetHeadCommit(), git::Exception);
  EXPECT_THROW(source_control.GetDivergentCommit(), git::Exception);
  // The Try variant gives null only for user errors, as with unrelated histories; a git error
  // still reaches the caller.
  EXPECT_THROW(source_control.TryGetDivergentCommit(), git::Exception);
}

TEST(GitSourceControlTest, UpstreamMergeBase) {
  TempRepo origin;
  const std::string base = origin.CommitAll("base");
  TempRepo parent(/*init=*/false);
  const auto clone = parent.path() / "clone";
  testing::Git(parent.path(), {"clone", "-q", "file://" + origin.root(), "--",
                               clone.string()});
  testing::WriteFile(clone / "new.txt", "x");
  testing::Git(clone, {"add", "--", "new.txt"});
  testing::Git(clone, {"commit", "-q", "-m", "local"});

  GitSourceControl source_control(clone.string());
  EXPECT_EQ(source_control.GetUpstreamMergeBase(), nullptr);  // not asked for
  RepoConfig config;
  config.use_branch_upstream = true;
  source_control.SetRepoConfig(config);
  // The clone's main tracks origin/main, which stays at base while the local commit puts main one
  // ahead. The merge base of the two is therefore base.
  EXPECT_EQ(source_control.GetUpstreamMergeBase()->GetSha(), base);

  // A branch without an upstream: empty, and nothing logged.
  testing::Git(clone, {"checkout", "-q", "-b", "no-upstream"});
  testing::LogCapture log;
  EXPECT_EQ(source_control.GetUpstreamMergeBase(), nullptr);
  EXPECT_EQ(log.text(), "");

  // A branch not checked out has its own upstream; a commit id, none.
  for (const std::string name : {"main", "refs/heads/main"}) {
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_NE(source_control.GetUpstreamMergeBaseOf(name), nullptr) << name;
    EXPECT_EQ(source_control.GetUpstreamMergeBaseOf(name)->GetSha(), base);
  }
  EXPECT_EQ(source_control.GetUpstreamMergeBaseOf("no-upstream"), nullptr);
  EXPECT_EQ(source_control.GetUpstreamMergeBaseOf(base), nullptr);
  // An unknown revision is answered with null here, whereas GetDivergentCommitOf() throws for one.
  EXPECT_EQ(source_control.GetUpstreamMergeBaseOf("no-such-revision"), nullptr);
}

TEST(GitSourceControlTest, UpstreamOffDoesNotReadHead) {
  // This repository has no commit, so resolving HEAD would throw. A null answer shows that the
  // setting is looked at first.
  TempRepo empty;
  GitSourceControl source_control(empty.root());
  EXPECT_EQ(source_control.GetUpstreamMergeBase(), nullptr);
}

TEST(GitSourceControlTest, IgnoreAndLfs) {
  TempRepo repo;
  // The last matching pattern decides: * ignores everything, then the two negated lines take these
  // files out again.
  repo.Write(".gitignore", "*\n!.gitignore\n!.gitattributes\n");
  repo.Write(".gitattributes",
             "*.lfs filter=lfs\n*.cst filter=lfs-custom\n*.set filter\n"
             "*.uns -filter\n*.none !filter\n*.off filter=lfs-off\n");
  // git-lfs sets clean (and process) up; lfs-off has no command at all.
  repo.Git({"config", "filter.lfs.clean", "git-lfs clean -- %f"});
  // This filter has a process command and no clean command; either is enough. Its name only
  // contains "lfs", which is enough too.
  repo.Git({"config", "filter.lfs-custom.process", "custom-filter"});
  repo.Write(
      "pointer.lfs",
      "version https://git-lfs.github.com/spec/v1\n"
      "oid "
      "sha256:"
      "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
      "size 12345\n");
  GitSourceControl source_control(repo.root());
  EXPECT_FALSE(source_control.IsIgnored(base::RelativePath(".")));
  EXPECT_TRUE(source_control.IsIgnored(base::RelativePath("a.txt")));
  // This overload is told whether the path is a directory. For a path that is not in the index
  // both overloads agree.
  EXPECT_TRUE(source_control.IsIgnored(base::RelativePath("a.txt"), false));
  EXPECT_FALSE(source_control.IsIgnored(base::RelativePath(".gitignore")));
  // Added past the rules, the file is tracked: they no longer apply to it.
  repo.Write("forced.txt", "kept");
  // -f is needed because * matches the file. The entry is added after the object was opened and
  // has already answered queries, so the next answer depends on the index as it is now.
  repo.Git({"add", "-f", "--", "forced.txt"});
  EXPECT_FALSE(source_control.IsIgnored(base::RelativePath("forced.txt")));

  struct {
    const char* path;
    bool lfs;
  } cases[] = {{"pointer.lfs", true}, {"a.cst", true},   {"a.set", false},
               {"a.uns", false},      {"a.none", false}, {"a.txt", false},
               {"a.off", false}};
  // Both parts of the rule are covered: a.off names a filter containing "lfs" but has no command,
  // and a.set, a.uns and a.none give the filter no value at all. Apart from pointer.lfs no listed
  // file exists, so the answer does not depend on file contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(source_control.IsLfsFile(base::RelativePath(c.path)), c.lfs);
  }
}

// HEAD holds "committed" and the repository's own index "staged", so the text read back tells
// which index was used.
TEST(GitSourceControlTest, OtherIndexFileLeavesTheSharedIndexAlone) {
  TempRepo repo;
  repo.Write("a.txt", "committed");
  repo.CommitAll("first");
  repo.Write("a.txt", "staged");
  repo.Git({"add", "--", "a.txt"});
  const auto other_index = repo.path() / "other-index";
  repo.Write("content.txt", "from elsewhere");

  GitSourceControl source_control(repo.root());
  {
    // An index file of its own, seeded from HEAD.
    setenv("GIT_INDEX_FILE", other_index.c_str(), 1);
    repo.Git({"read-tree", "HEAD"});
    // Child processes inherit this variable. Left set, it would make the later git show read the
    // other index too.
    unsetenv("GIT_INDEX_FILE");
  }
  auto index = source_control.GetIndex(other_index.string());
  EXPECT_EQ(index->GetTree()->GetFileContents("a.txt"), "committed");
  index->StageFile("a.txt", (repo.path() / "content.txt").string());
  // Writes the staged entry to the other index file, from which the last expectation reads it
  // through a newly opened index.
  index->Write();

  // The repository's own index still holds what was staged in it.
  EXPECT_EQ(source_control.GetIndex(std::nullopt)
                ->GetTree()
                ->GetFileContents("a.txt"),
            "staged");
  // Asks git as well, so the check does not rest only on the object's own view of the index.
  EXPECT_EQ(repo.Git({"show", ":a.txt"}), "staged");
  EXPECT_EQ(source_control.GetIndex(other_index.string())
                ->GetTree()
                ->GetFileContents("a.txt"),
            "from elsewhere");
}

TEST(GitSourceControlTest, OtherIndexFileIsWhatTheWorkTreeIsComparedWith) {
  TempRepo repo;
  repo.Write("a.txt", "committed");
  repo.Write("b.txt", "committed");
  repo.CommitAll("first");
  // As for `git commit -a`: the work tree is staged in another index, the
  // repository's own still holds the commit.
  repo.Write("a.txt", "edited");
  const auto other_index = repo.path() / "other-index";
  setenv("GIT_INDEX_FILE", other_index.c_str(), 1);
  repo.Git({"read-tree", "HEAD"});
  repo.Git({"add", "--", "a.txt"});
  unsetenv("GIT_INDEX_FILE");
  // Written after the add, so the other index still has the committed b.txt. Against that index
  // only b.txt differs, since a.txt was staged as edited; against the repository's own index both
  // differ.
  repo.Write("b.txt", "edited after");

  GitSourceControl source_control(repo.root());
  PathSet modified;
  source_control.GetIndex(other_index.string())
      ->GetTree()
      ->GetStatusFiles({base::RelativePath(".")}, {}, {.modified = &modified});
  EXPECT_EQ(modified, PathSet{base::RelativePath("b.txt")});

  // Emptied so that b.txt from the first comparison cannot satisfy the second.
  modified.clear();
  source_control.GetIndex(std::nullopt)
      ->GetTree()
      ->GetStatusFiles({base::RelativePath(".")}, {}, {.modified = &modified});
  EXPECT_EQ(modified, (PathSet{base::RelativePath("a.txt"),
                               base::RelativePath("b.txt")}));
}

TEST(GitSourceControlTest, StageFileKeepsModeAndAddsNewEntries) {
  TempRepo repo;
  repo.Write("run.sh", "#!/bin/sh\n");
  // The executable bit is committed with run.sh, while formatted.txt, the source staged over it
  // below, lacks it. The mode 100755 found at the end must come from the existing entry.
  std::filesystem::permissions(repo.path() / "run.sh",
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  repo.CommitAll("first");
  repo.Write("new.txt", "working tree");
  repo.Write("formatted.txt", "formatted");

  GitSourceControl source_control(repo.root());
  auto index = source_control.GetIndex(std::nullopt);
  const std::string source = (repo.path() / "formatted.txt").string();
  index->StageFile("run.sh", source);
  index->StageFile("new.txt", source);
  // An unreadable source leaves the entry alone.
  EXPECT_THROW(index->StageFile("run.sh", (repo.path() / "missing").string()),
               base::ErrnoException);
  index->Write();

  // Also shows that the failed call did not undo the content staged before it.
  EXPECT_EQ(repo.Git({"show", ":run.sh"}), "formatted");
  EXPECT_EQ(repo.Git({"show", ":new.txt"}), "formatted");
  EXPECT_THAT(repo.Git({"ls-files", "-s", "--", "run.sh"}),
              HasSubstr("100755"));
  // git sees that the work-tree file differs from what was staged.
  EXPECT_THAT(
      repo.Git({"status", "--porcelain", "--", "run.sh", "new.txt"}),
      ::testing::AllOf(HasSubstr("MM run.sh"), HasSubstr("AM new.txt")));
  // The tree made when the index was opened does not change.
  EXPECT_EQ(index->GetTree()->GetFileContents("run.sh"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace torvy::cli::source_control

namespace torvy::cli::source_control {
namespace {

// Every use of the shared handle is serialised; libgit2 objects of one
// repository must never be used by two threads at once.
TEST(GitSourceControlConcurrencyTest, ManyThreadsShareOneHandle) {
  TempRepo repo;
  for (int i = 0; i < 20; ++i) {
    repo.Write("d/f" + std::to_string(i) + ".txt", std::to_string(i));
  }
  repo.Write(".gitignore", "*.log\n");
  repo.CommitAll("base");
  // This is the only file that differs from the commit, so each status walk must report exactly
  // one path.
  repo.Write("d/f3.txt", "changed");
  GitSourceControl source_control(repo.root());
  // The commit is a temporary that is gone after this statement, yet the threads go on using the
  // tree.
  auto tree = source_control.GetHeadCommit()->GetTree();

  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Four threads with 25 rounds each make 100 rounds, mixing status, content, ignore and commit
  // lookups so that different operations meet on the handle.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 25; ++n) {
        PathSet modified;
        tree->GetStatusFiles({"d"}, {}, {.modified = &modified});
        // Failures are counted and compared once after the threads end. The 40 below is the length
        // of a SHA-1 id in hexadecimal.
        if (modified.size() != 1 || tree->GetFileContents("d/f7.txt") != "7" ||
            !source_control.IsIgnored(base::RelativePath("x.log")) ||
            source_control.GetHeadCommit()->GetSha().size() != 40) {
          ++failures;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the count is read
  // and the locals are destroyed.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace torvy::cli::source_control
