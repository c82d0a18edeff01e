/*
 * Checks what GitTree reports about status, tree differences, file contents and modes against real
 * repositories built for the purpose. The GitTreeTest fixture commits a base state and leaves
 * staged, unstaged and untracked changes on top; its tests may add changes of their own, then open
 * a GitSourceControl, fetch the tree of base_ and compare the reported path sets. The expected
 * sets depend on the fixture as a whole, so a file added there has to be added to the expectations
 * of several tests. The mode and submodule tests build separate repositories.
 */
#include "torvy/cli/source_control/git_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <typeinfo>

#include "torvy/cli/source_control/git_test_util.h"
#include "torvy/cli/source_control/no_source_control.h"

namespace torvy::cli::source_control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempRepo;
using ::testing::UnorderedElementsAre;

// One set for each status, so that a path landing in the wrong set, or in two sets, makes a test
// fail.
struct AllSets {
  PathSet added, deleted, ignored, modified, unmodified, untracked;

  // The pointers lead into this object, which must stay alive and in place while a query fills
  // them. The initialiser is positional and has to follow the field order of FileStatusSets.
  // renamed_from is not set here; a test that wants renames assigns it afterwards.
  FileStatusSets sets() {
    return {&added, &deleted, &ignored, &modified, &unmodified, &untracked};
  }
};

TEST(BuildPathspecTest, FilesThenDirectoriesOrTheWholeTree) {
  Pathspec pathspec = BuildPathspec({"src", "lib/x"}, {"a.txt", "b/c.txt"});
  EXPECT_THAT(pathspec.strings,
              ElementsAre("a.txt", "b/c.txt", "src", "lib/x"));
  ASSERT_EQ(pathspec.pointers.size(), 4u);
  // Index 2 is the first directory, after the two files. The array borrows the storage of
  // `pathspec`, which must outlive it.
  EXPECT_STREQ(pathspec.array().strings[2], "src");

  // A single root directory empties the list: "src" and "a.txt" are dropped too, since the whole
  // tree already covers them.
  EXPECT_THAT(BuildPathspec({"src", "."}, {"a.txt"}).strings, IsEmpty());
  EXPECT_THAT(BuildPathspec({base::RelativePath("")}, {}).strings, IsEmpty());
}

class GitTreeTest : public ::testing::Test {
 protected:
  // The order matters: everything up to CommitAll is the state compared against, everything after
  // it a change. The paths stand for different combinations of commit, index and work tree.
  GitTreeTest() {
    repo_.Write(".gitignore", "*.log\n");
    repo_.Write("clean.txt", "clean");
    repo_.Write("modified.txt", "before");
    repo_.Write("both.txt", "before");
    repo_.Write("deleted.txt", "x");
    repo_.Write("unstaged_delete.txt", "x");
    repo_.Write("renamed_from.txt", "rename me, a long enough line\n");
    repo_.Write("target.txt", "t");
    repo_.Write("uncached.txt", "u");
    repo_.Write("src/a.cc", "a");
    repo_.Write("src/sub/b.cc", "b");
    repo_.Write("other/c.cc", "c");
    std::filesystem::create_symlink("target.txt", repo_.path() / "link");
    std::filesystem::create_symlink("target.txt", repo_.path() / "old_link");
    base_ = repo_.CommitAll("base");

    repo_.Write("modified.txt", "after");
    // This file ends up with three contents: "before" in the commit, "staged" in the index and
    // "and more" in the work tree.
    repo_.Write("both.txt", "staged");
    repo_.Git({"add", "--", "both.txt"});
    repo_.Write("both.txt", "and more");
    repo_.Git({"rm", "-q", "--", "deleted.txt"});
    // Gone from the work tree while the index still lists it, unlike deleted.txt, which `git rm`
    // removes from both.
    std::filesystem::remove(repo_.path() / "unstaged_delete.txt");
    repo_.Git({"mv", "--", "renamed_from.txt", "renamed_to.txt"});
    repo_.Write("staged_new.txt", "n");
    repo_.Git({"add", "--", "staged_new.txt"});
    // Left in the index only, neither in the commit nor in the work tree, so the status test
    // expects it in no set.
    repo_.Write("staged_then_gone.txt", "n");
    repo_.Git({"add", "--", "staged_then_gone.txt"});
    std::filesystem::remove(repo_.path() / "staged_then_gone.txt");
    // Stays in the commit and in the work tree but leaves the index. As long as its content is
    // unchanged, the status test expects it in no set, not even in `unmodified`.
    repo_.Git({"rm", "-q", "--cached", "--", "uncached.txt"});
    repo_.Write("untracked.txt", "u");
    // The directory src/new is untracked as a whole; the tests expect the path of the file in it,
    // not that of the directory.
    repo_.Write("src/new/d.cc", "d");
    repo_.Write("debug.log", "l");
    // Three cases of links: `link` is re-pointed, old_link is removed and new_link is created. In
    // the state left here only the removal is reported.
    std::filesystem::remove(repo_.path() / "link");
    std::filesystem::create_symlink("clean.txt", repo_.path() / "link");
    std::filesystem::remove(repo_.path() / "old_link");
    std::filesystem::create_symlink("clean.txt", repo_.path() / "new_link");
  }

  TempRepo repo_;
  // Id of the commit the tests compare with. It still names the base state after a test has
  // committed on top of it.
  std::string base_;
};

TEST_F(GitTreeTest, StatusOfTheWorkingTree) {
  GitSourceControl source_control(repo_.root());
  AllSets all;
  source_control.GetTree(base_)->GetTree()->GetStatusFiles({"."}, {},
                                                           all.sets());
  // A rename counts twice: its new path is added and its old path is deleted.
  EXPECT_THAT(all.added,
              UnorderedElementsAre("staged_new.txt", "renamed_to.txt"));
  // Removals from the index and from the work tree alone count alike, and a removed link is
  // reported although links are left out of the other sets.
  EXPECT_THAT(all.deleted,
              UnorderedElementsAre("deleted.txt", "unstaged_delete.txt",
                                   "renamed_from.txt", "old_link"));
  // both.txt appears once although index and work tree each differ from the commit.
  EXPECT_THAT(all.modified, UnorderedElementsAre("modified.txt", "both.txt"));
  // new_link is missing because it is a link, uncached.txt because the tree still has it.
  EXPECT_THAT(all.untracked,
              UnorderedElementsAre("untracked.txt", "src/new/d.cc"));
  EXPECT_THAT(all.ignored, UnorderedElementsAre("debug.log"));
  EXPECT_THAT(all.unmodified,
              UnorderedElementsAre(".gitignore", "clean.txt", "target.txt",
                                   "src/a.cc", "src/sub/b.cc", "other/c.cc"));
}

// A file removed from the index only is still in the work tree: changed
// there, it is a modified file of the tree, which a copy of the tree must
// take from the tree and not from the work tree.
TEST_F(GitTreeTest, AFileRemovedFromTheIndexOnlyIsModifiedWhenItChanged) {
  // Differs from the "u" of the commit, while the index has no entry for the path.
  repo_.Write("uncached.txt", "changed");
  GitSourceControl source_control(repo_.root());
  AllSets all;
  source_control.GetTree(base_)->GetTree()->GetStatusFiles({"."}, {},
                                                           all.sets());
  EXPECT_THAT(all.modified,
              UnorderedElementsAre("modified.txt", "both.txt", "uncached.txt"));
  // Missing from the index does not make uncached.txt untracked here: the comparison is with the
  // tree, which has it.
  EXPECT_THAT(all.untracked,
              UnorderedElementsAre("untracked.txt", "src/new/d.cc"));
}

// A change between a file and a link is a change: the tree's file is gone
// when a link stands in its place, and a file standing where the tree had
// a link is new. A copy of the tree takes the file from the tree and never
// reads through the work tree's link.
TEST_F(GitTreeTest, AFileReplacedByALinkIsGoneAndALinkReplacedByAFileIsNew) {
  // One of these files is in the index and the other is not; both must give the same answer.
  for (const char* name : {"clean.txt", "uncached.txt"}) {
    std::filesystem::remove(repo_.path() / name);
    // /dev/zero has no end, so code that read through the link would not come back with a result.
    std::filesystem::create_symlink("/dev/zero", repo_.path() / name);
  }
  // With the link removed first, the write creates a file at this path and cannot go through to
  // the link's target.
  std::filesystem::remove(repo_.path() / "link");
  repo_.Write("link", "now a file");
  GitSourceControl source_control(repo_.root());
  AllSets all;
  source_control.GetTree(base_)->GetTree()->GetStatusFiles({"."}, {},
                                                           all.sets());
  // `link` is expected both here and in `added`: the tree's link is gone and the file in its place
  // is new.
  EXPECT_THAT(all.deleted,
              UnorderedElementsAre("deleted.txt", "unstaged_delete.txt",
                                   "renamed_from.txt", "old_link", "clean.txt",
                                   "uncached.txt", "link"));
  EXPECT_THAT(all.added,
              UnorderedElementsAre("staged_new.txt", "renamed_to.txt", "link"));
  EXPECT_THAT(all.modified, UnorderedElementsAre("modified.txt", "both.txt"));
}

// The whole work tree of a large repository is walked in parts side by
// side: together they find what one walk over the same entries finds,
// renames across parts included.
TEST_F(GitTreeTest, AWholeTreeWalkedInPartsFindsWhatOneWalkFinds) {
  // Seven directories of 600 files each. The files share their content with deleted.txt and
  // unstaged_delete.txt, so the two walks must also agree where several paths have equal content.
  for (int i = 0; i < 4200; ++i) {
    repo_.Write(
        "bulk/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
        "x");
  }
  repo_.Git({"add", "--", "bulk"});
  // Moved from one top entry to another.
  repo_.Git({"mv", "--", "other/c.cc", "bulk/c.cc"});
  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetTree(base_)->GetTree();
  struct Found {
    AllSets all;
    RenameMap renames;
  };
  auto status = [&](const std::vector<base::RelativePath>& files) {
    Found found;
    FileStatusSets sets = found.all.sets();
    // Set after sets(), which leaves it out; the map leads from the new path to the old one.
    sets.renamed_from = &found.renames;
    // An empty list asks for the root directory and so for the whole tree. Otherwise the names go
    // in as files only; a directory such as "src" may be among them, because the pathspec holds
    // both kinds in one list and matches what lies below.
    tree->GetStatusFiles(files.empty() ? std::vector<base::RelativePath>{"."}
                                       : std::vector<base::RelativePath>{},
                         files, sets);
    return found;
  };
  Found whole = status({});
  // Every top entry named: one walk.
  std::vector<base::RelativePath> entries;
  // The list must name every top entry of commit, index and work tree, including those no set
  // reports. A new top entry in the fixture that is reported but not named here would make the two
  // results differ.
  for (const char* name : {".gitignore",
                           "clean.txt",
                           "modified.txt",
                           "both.txt",
                           "deleted.txt",
                           "unstaged_delete.txt",
                           "renamed_from.txt",
                           "renamed_to.txt",
                           "target.txt",
                           "uncached.txt",
                           "src",
                           "other",
                           "link",
                           "old_link",
                           "new_link",
                           "staged_new.txt",
                           "staged_then_gone.txt",
                           "untracked.txt",
                           "debug.log",
                           "bulk"}) {
    entries.emplace_back(name);
  }
  Found one = status(entries);
  // 4200 bulk files, the moved bulk/c.cc, staged_new.txt and renamed_to.txt.
  EXPECT_EQ(whole.all.added.size(), 4203u);
  // File 10 went to directory 3, as 10 % 7 is 3.
  EXPECT_TRUE(whole.all.added.contains(base::RelativePath("bulk/3/f10.txt")));
  EXPECT_EQ(whole.all.added, one.all.added);
  EXPECT_EQ(whole.all.deleted, one.all.deleted);
  EXPECT_EQ(whole.all.ignored, one.all.ignored);
  EXPECT_EQ(whole.all.modified, one.all.modified);
  EXPECT_EQ(whole.all.unmodified, one.all.unmodified);
  EXPECT_EQ(whole.all.untracked, one.all.untracked);
  EXPECT_THAT(whole.all.untracked,
              UnorderedElementsAre("untracked.txt", "src/new/d.cc"));
  EXPECT_EQ(whole.renames, one.renames);
  EXPECT_EQ(whole.renames.at(base::RelativePath("bulk/c.cc")),
            base::RelativePath("other/c.cc"));
}

TEST_F(GitTreeTest, StatusRestrictedToDirectoriesAndLiteralFiles) {
  // Read as a pattern, this name would match ab.txt as well, which the expectation below would
  // show.
  repo_.Write("a*.txt", "star");
  repo_.Write("ab.txt", "not asked for");
  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetTree(base_)->GetTree();

  PathSet unmodified, untracked;
  tree->GetStatusFiles({"src"}, {"clean.txt", "a*.txt"},
                       {.unmodified = &unmodified, .untracked = &untracked});
  EXPECT_THAT(unmodified,
              UnorderedElementsAre("clean.txt", "src/a.cc", "src/sub/b.cc"));
  // The name with a star is a name, not a pattern.
  EXPECT_THAT(untracked, UnorderedElementsAre("src/new/d.cc", "a*.txt"));

  PathSet nothing;
  // No paths at all means nothing is asked for. An empty pathspec stands for the whole tree, so
  // this query has to be told apart before one is used.
  tree->GetStatusFiles({}, {}, {.unmodified = &nothing});
  EXPECT_THAT(nothing, IsEmpty());
  // Paths but no sets: runs, reports nothing.
  tree->GetStatusFiles({"."}, {}, {});
}

TEST_F(GitTreeTest, DifferencesBetweenTrees) {
  // Takes the untracked files and uncached.txt into the index as well; debug.log stays out because
  // it is ignored.
  repo_.Git({"add", "-A"});
  repo_.Git({"commit", "-q", "-m", "changes"});
  GitSourceControl source_control(repo_.root());
  auto old_tree = source_control.GetTree(base_)->GetTree();
  auto new_tree = source_control.GetHeadCommit()->GetTree();

  AllSets all;
  // The receiver is the old side and the argument the new one: `added` holds what only `new_tree`
  // has.
  old_tree->GetFiles({"."}, {}, *new_tree, all.sets());
  EXPECT_THAT(all.added,
              UnorderedElementsAre("staged_new.txt", "renamed_to.txt",
                                   "untracked.txt", "src/new/d.cc"));
  EXPECT_THAT(all.deleted,
              UnorderedElementsAre("deleted.txt", "unstaged_delete.txt",
                                   "renamed_from.txt", "old_link"));
  // The re-pointed link is a change, but no file.
  EXPECT_THAT(all.modified, UnorderedElementsAre("modified.txt", "both.txt"));
  // Removed from the index, then added back by "add -A".
  EXPECT_THAT(all.unmodified,
              UnorderedElementsAre(".gitignore", "clean.txt", "target.txt",
                                   "uncached.txt", "src/a.cc", "src/sub/b.cc",
                                   "other/c.cc"));

  PathSet modified;
  old_tree->GetFiles({"src"}, {"both.txt"}, *new_tree,
                     {.added = &modified, .modified = &modified});
  EXPECT_THAT(modified, UnorderedElementsAre("both.txt", "src/new/d.cc"));

  // A tree that is not a GitTree is refused even when no set is asked for.
  NoSourceControl plain(source_control.root());
  auto no_tree = plain.GetHeadCommit()->GetTree();
  EXPECT_THROW(old_tree->GetFiles({"."}, {}, *no_tree, {}), std::bad_cast);
}

TEST_F(GitTreeTest, FileContents) {
  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetTree(base_)->GetTree();
  EXPECT_EQ(tree->GetFileContents("src/sub/b.cc"), "b");
  // "src" is an entry of the tree but a directory, so it fails just as the missing name below
  // does.
  EXPECT_THROW(tree->GetFileContents("src"), git::Exception);
  EXPECT_THROW(tree->GetFileContents("nope.txt"), git::Exception);
}

TEST(GitTreeModeTest, ExecutableFilesAreTheTreesMode100755) {
  TempRepo repo;
  repo.Write("run.sh", "#!/bin/sh\n");
  repo.Write("plain.txt", "plain");
  // Has to come before the commit, which records the mode; the later changes touch the work tree
  // only.
  std::filesystem::permissions(repo.path() / "run.sh",
                               std::filesystem::perms(0755));
  const std::string commit = repo.CommitAll("modes");
  // The working tree says otherwise; the tree holds.
  std::filesystem::permissions(repo.path() / "run.sh",
                               std::filesystem::perms(0644));
  std::filesystem::permissions(repo.path() / "plain.txt",
                               std::filesystem::perms(0755));
  GitSourceControl source_control(repo.root());
  auto tree = source_control.GetTree(commit)->GetTree();
  EXPECT_TRUE(tree->IsExecutable("run.sh"));
  EXPECT_FALSE(tree->IsExecutable("plain.txt"));
  EXPECT_THROW(tree->IsExecutable("nope.txt"), git::Exception);
}

TEST(GitTreeSubmoduleTest, SubmodulesAreNotFiles) {
  TempRepo inner;
  inner.Write("x.txt", "x");
  // The inner repository needs a commit, since a submodule entry records one.
  inner.CommitAll("inner");
  TempRepo repo;
  repo.Write("a.txt", "a");
  const std::string base = repo.CommitAll("base");
  // Git refuses by default to clone a submodule from a local path, so the file protocol is allowed
  // for this one command. The command also stages .gitmodules and the entry "mod".
  repo.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", "--",
            inner.root(), "mod"});
  repo.Git({"commit", "-q", "-m", "submodule"});
  GitSourceControl source_control(repo.root());

  AllSets all;
  source_control.GetTree(base)->GetTree()->GetStatusFiles({"."}, {},
                                                          all.sets());
  // .gitmodules is an ordinary file and is reported; "mod" itself must appear neither here nor
  // among the untracked paths.
  EXPECT_THAT(all.added, UnorderedElementsAre(".gitmodules"));
  EXPECT_THAT(all.untracked, IsEmpty());

  // Fresh sets, so that paths found by the status above cannot hide a difference in this result.
  AllSets diff;
  source_control.GetTree(base)->GetTree()->GetFiles(
      {"."}, {}, *source_control.GetHeadCommit()->GetTree(), diff.sets());
  EXPECT_THAT(diff.added, UnorderedElementsAre(".gitmodules"));
}

}  // namespace
}  // namespace torvy::cli::source_control
