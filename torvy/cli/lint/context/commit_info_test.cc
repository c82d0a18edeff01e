/*
 * Runs the shadow tree functions against real git repositories in temporary directories. The usual
 * path is to commit a first state, alter the working tree or the index, take the changes, build
 * the shadow tree and compare it with what the commit held. The fixture supplies the repository,
 * the parent directory of the shadow trees and the paths that tie the two together. Describe()
 * turns a directory into a map, so a single equality covers links, directories, written contents
 * and entries that must be absent. The order of edits and git commands within a test matters,
 * because it decides what is committed, staged, unstaged or untracked.
 */
#include "torvy/cli/lint/context/commit_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::GitSourceControl;
using source_control::testing::LogCapture;
using source_control::testing::TempRepo;
using ::testing::UnorderedElementsAre;

// Binary mode keeps the bytes as they are. A path that cannot be opened gives an empty string, so
// comparing with non-empty content also proves that the file is there.
std::string ReadCommitFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One line per entry below `root`, without following links:
// "path -> target" for a link, "path/" for a directory, "path = content".
std::map<std::string, std::string> Describe(const fs::path& root) {
  // Values start with "-> ", "/" or "= ", never empty. A test that looks up a missing path with
  // operator[] therefore gets "", which cannot be mistaken for an entry that exists.
  std::map<std::string, std::string> entries;
  // By default the iterator does not descend into linked directories, so a linked directory counts
  // as one entry and its contents in the repository are not listed.
  for (auto it = fs::recursive_directory_iterator(root);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    // Links have to be tested first: is_directory() follows a link, so a link to a directory would
    // otherwise be described as a real directory.
    if (it->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "/";
    } else {
      entries[relative] = "= " + ReadCommitFile(it->path());
    }
  }
  return entries;
}

// Gives each test a fresh repository and a fresh parent for shadow trees. Tests that never touch
// git can still use repo_ as a plain source directory.
class CommitInfoTest : public ::testing::Test {
 protected:
  CommitInfoTest() {
    paths_.repo_root = repo_.path();
    paths_.temp_dir = temp_.path();
  }

  // The description expected of a link: its target is the absolute path in the repository, not one
  // relative to the shadow tree.
  std::string Link(const std::string& path) const {
    return "-> " + (repo_.path() / path).string();
  }

  TempRepo repo_;
  // Shadow trees are made directly below this directory; the first test checks that through the
  // parent path.
  base::AutoDeleteDir temp_ = base::AutoDeleteDir::Create("shadow-test");
  config::Paths paths_;
};

// Without changes no directory has to be walked into, so "src" stays a single link and "src/b.txt"
// has no entry of its own. ".git" is linked like the other top entries.
TEST_F(CommitInfoTest, UnchangedRepositoryIsOneLinkPerTopEntry) {
  repo_.Write("a.txt", "a\n");
  repo_.Write("src/b.txt", "b\n");
  repo_.CommitAll("first");
  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetHeadCommit()->GetTree();

  FileChanges changes = FileChangesFromStatus(*tree);
  EXPECT_TRUE(changes.modified.empty() && changes.added.empty() &&
              changes.deleted.empty());
  base::AutoDeleteDir shadow =
      MakeShadowTree(paths_, changes, *tree, base::AbsolutePath(repo_.path()));

  EXPECT_EQ(shadow.path().parent_path(), temp_.path());
  std::map<std::string, std::string> expected = {
      {".git", Link(".git")}, {"a.txt", Link("a.txt")}, {"src", Link("src")}};
  EXPECT_EQ(Describe(shadow.path()), expected);
}

// Covers in one repository a file edited at the top, one edited deep down, a deleted directory, an
// untracked file, a rename, and a path that changes between file and directory in each direction.
TEST_F(CommitInfoTest, ShowsTheCommitOverEveryKindOfChange) {
  repo_.Write("top.txt", "old top\n");
  repo_.Write("same.txt", "same\n");
  repo_.Write("a/b/deep.txt", "old deep\n");
  repo_.Write("a/b/other.txt", "other\n");
  repo_.Write("a/keep/k.txt", "k\n");
  repo_.Write("gone/g.txt", "gone\n");
  repo_.Write("old_name.txt", "moved\n");
  repo_.Write("was_file", "file in commit\n");
  repo_.Write("was_dir/inner.txt", "inner in commit\n");
  repo_.CommitAll("first");

  repo_.Write("top.txt", "new top\n");
  repo_.Write("a/b/deep.txt", "new deep\n");
  fs::remove_all(repo_.path() / "gone");
  repo_.Write("fresh/f.txt", "untracked\n");
  repo_.Git({"mv", "old_name.txt", "new_name.txt"});
  // From here on the working tree and the commit disagree about the kind of an entry. "was_file"
  // becomes a directory and "was_dir" becomes a file, so a skeleton made from the source has the
  // wrong kind at one path and nothing at the other.
  fs::remove(repo_.path() / "was_file");
  repo_.Write("was_file/now_inside.txt", "dir in working tree\n");
  fs::remove_all(repo_.path() / "was_dir");
  repo_.Write("was_dir", "file in working tree\n");

  GitSourceControl source_control(repo_.root());
  auto commit = source_control.GetHeadCommit();
  auto tree = commit->GetTree();
  FileChanges changes = FileChangesFromStatus(*tree);
  EXPECT_THAT(changes.modified,
              UnorderedElementsAre("top.txt", "a/b/deep.txt"));
  // Without pairing, the git mv splits into two unrelated changes: "old_name.txt" is deleted here
  // and "new_name.txt" is added below.
  EXPECT_THAT(changes.deleted,
              UnorderedElementsAre("gone/g.txt", "old_name.txt", "was_file",
                                   "was_dir/inner.txt"));
  EXPECT_THAT(changes.added,
              UnorderedElementsAre("fresh/f.txt", "new_name.txt",
                                   "was_file/now_inside.txt", "was_dir"));

  {
    // The inner block ends the life of the shadow tree before the checks that follow it. If
    // removal went through a link into the repository, those checks would find the files gone.
    base::AutoDeleteDir shadow = MakeShadowTree(
        paths_, changes, *tree, base::AbsolutePath(repo_.path()));
    // "a" and "a/b" are real directories because a change lies below them, while "a/keep" has none
    // and stays one link. "new_name.txt" is missing on purpose, since added files are left out.
    // "was_file" is first a directory in the skeleton, as it lies above an added file, and is then
    // replaced by the committed file.
    std::map<std::string, std::string> expected = {
        {".git", Link(".git")},
        {"same.txt", Link("same.txt")},
        {"top.txt", "= old top\n"},
        {"a", "/"},
        {"a/keep", Link("a/keep")},
        {"a/b", "/"},
        {"a/b/deep.txt", "= old deep\n"},
        {"a/b/other.txt", Link("a/b/other.txt")},
        {"gone", "/"},
        {"gone/g.txt", "= gone\n"},
        {"old_name.txt", "= moved\n"},
        // Above an added file only: a real, empty directory.
        {"fresh", "/"},
        // Kinds as the commit has them.
        {"was_file", "= file in commit\n"},
        {"was_dir", "/"},
        {"was_dir/inner.txt", "= inner in commit\n"},
    };
    EXPECT_EQ(Describe(shadow.path()), expected);
  }
  // Building and removing the shadow tree left the working tree alone.
  EXPECT_EQ(ReadCommitFile(repo_.path() / "was_file/now_inside.txt"),
            "dir in working tree\n");
  EXPECT_EQ(ReadCommitFile(repo_.path() / "was_dir"), "file in working tree\n");
  EXPECT_EQ(ReadCommitFile(repo_.path() / "top.txt"), "new top\n");
  EXPECT_EQ(ReadCommitFile(repo_.path() / "a/b/other.txt"), "other\n");
}

// A file written from the commit has the commit's execute bit, whatever
// the working tree's file has.
TEST_F(CommitInfoTest, WrittenFilesHaveTheModeOfTheCommit) {
  repo_.Write("run.sh", "#!/bin/sh\n");
  repo_.Write("plain.txt", "plain\n");
  // Four lines, of which all remain after "echo four" is appended, so the renamed file stays
  // similar enough for git to pair it with "tool.sh".
  const std::string tool = "#!/bin/sh\necho one\necho two\necho three\n";
  repo_.Write("tool.sh", tool);
  fs::permissions(repo_.path() / "run.sh", fs::perms(0755));
  fs::permissions(repo_.path() / "tool.sh", fs::perms(0755));
  repo_.CommitAll("first");
  // Each mode is set to the opposite of the committed one. A shadow file that copied the mode of
  // the working tree would then fail the check, in whichever direction the mistake went.
  repo_.Write("run.sh", "#!/bin/sh\nexit 1\n");
  fs::permissions(repo_.path() / "run.sh", fs::perms(0644));
  repo_.Write("plain.txt", "changed\n");
  fs::permissions(repo_.path() / "plain.txt", fs::perms(0755));
  repo_.Git({"mv", "tool.sh", "renamed.sh"});
  repo_.Write("renamed.sh", tool + "echo four\n");
  fs::permissions(repo_.path() / "renamed.sh", fs::perms(0644));

  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetHeadCommit()->GetTree();
  FileChanges changes = FileChangesFromStatus(*tree, /*pair_renames=*/true);
  // Stops the test here if git did not pair the files, as the later checks on "renamed.sh" mean
  // nothing without the pair.
  ASSERT_TRUE(changes.renamed_from.contains("renamed.sh"));
  base::AutoDeleteDir shadow =
      MakeShadowTree(paths_, changes, *tree, base::AbsolutePath(repo_.path()));
  // Only the owner's execute bit is compared, because git records whether a file is executable and
  // not its full permissions.
  const auto executable = [&](const std::string& name) {
    return (fs::status(shadow.path() / name).permissions() &
            fs::perms::owner_exec) != fs::perms::none;
  };
  EXPECT_EQ(ReadCommitFile(shadow.path() / "run.sh"), "#!/bin/sh\n");
  EXPECT_TRUE(executable("run.sh"));
  EXPECT_FALSE(executable("plain.txt"));
  // A renamed file's mode, like its content, is the old path's.
  EXPECT_EQ(ReadCommitFile(shadow.path() / "renamed.sh"), tool);
  EXPECT_TRUE(executable("renamed.sh"));
}

// BuildShadowTree() needs only a source directory and a FileChanges, so the changes are made up by
// hand and nothing is committed.
TEST_F(CommitInfoTest, ChangedDirectoryEntryIsLeftOut) {
  repo_.Write("x.txt", "x\n");
  repo_.Write("d/y.txt", "y\n");
  base::AbsolutePath source(repo_.path());
  FileChanges changes;
  // The directory itself is named as the added entry, not a file below it. It is then neither
  // linked nor made as a real directory, unlike a directory that merely lies above a change.
  changes.added.insert("d");
  base::AutoDeleteDir shadow =
      BuildShadowTree(source, changes, {"p-", temp_.path()});
  // rfind() with position 0 can only match at the start, so this checks that the name begins with
  // the prefix.
  EXPECT_EQ(shadow.path().filename().string().rfind("p-", 0), 0u);
  // symlink_status() does not follow links, so even a link with a missing target would count as
  // present and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(shadow.path() / "d")));
  EXPECT_TRUE(fs::is_symlink(shadow.path() / "x.txt"));

  // An expanded directory is walked into although nothing below changed.
  FileChanges expanded;
  expanded.expanded_directories.insert("d");
  base::AutoDeleteDir walked =
      BuildShadowTree(source, expanded, {"", temp_.path()});
  // "d" is a real directory here, and the link has moved one level down to its file.
  EXPECT_EQ(Describe(walked.path())["d"], "/");
  EXPECT_EQ(Describe(walked.path())["d/y.txt"], Link("d/y.txt"));
}

TEST_F(CommitInfoTest, UpstreamLinksConfigurationFilesToTheWorkingTree) {
  repo_.Write(".linter.cfg", "old config\n");
  repo_.Write("code.txt", "old code\n");
  repo_.CommitAll("first");
  repo_.Write(".linter.cfg", "new config\n");
  repo_.Write("code.txt", "new code\n");

  GitSourceControl source_control(repo_.root());
  const absl::flat_hash_set<std::string> config_paths = {".linter.cfg"};
  // checked_tree stays null, so the changes are taken against the working tree and the uncommitted
  // edits count.
  CommitInfoSource source{.paths = &paths_,
                          .config_paths = &config_paths,
                          .source_root = repo_.path()};

  // The same commit is shown both ways. As an upstream, ".linter.cfg" links to the new
  // configuration; otherwise it is written with the committed "old config". "code.txt" is written
  // from the commit in both rounds.
  for (bool for_upstream : {true, false}) {
    SCOPED_TRACE(for_upstream);
    std::optional<CommitInfo> info =
        MakeCommitInfo(source, source_control.GetHeadCommit(), for_upstream);
    ASSERT_TRUE(info.has_value());
    // The reported changes keep the configuration file for an upstream too. Leaving it out for the
    // shadow tree must not alter the list that callers see.
    EXPECT_THAT(info->files.modified,
                UnorderedElementsAre(".linter.cfg", "code.txt"));
    EXPECT_EQ(info->shadow_root.path(), info->shadow_tree.path());
    std::map<std::string, std::string> entries =
        Describe(info->shadow_root.path());
    EXPECT_EQ(entries["code.txt"], "= old code\n");
    EXPECT_EQ(entries[".linter.cfg"],
              for_upstream ? Link(".linter.cfg") : "= old config\n");
  }
}

TEST_F(CommitInfoTest, IndexChangesComeFromTheTreeDiff) {
  repo_.Write("staged.txt", "one\n");
  repo_.Write("unstaged.txt", "one\n");
  repo_.CommitAll("first");
  repo_.Write("staged.txt", "two\n");
  repo_.Write("new.txt", "new\n");
  repo_.Git({"add", "staged.txt", "new.txt"});
  // Edited after the git add and never staged, so only a comparison with the working tree would
  // report it. Its absence from the results below shows that the index was compared.
  repo_.Write("unstaged.txt", "two\n");

  GitSourceControl source_control(repo_.root());
  auto head_tree = source_control.GetHeadCommit()->GetTree();
  // Only the tree is used from this struct. The shadow directory and root are filled in because
  // the types need a value, and no shadow tree is built in them.
  IndexInfo index{source_control.GetIndex(std::nullopt)->GetTree(),
                  {},
                  base::AutoDeleteDir::Create("", temp_.path()),
                  base::AbsolutePath(temp_.path())};
  FileChanges changes = FileChangesFromDiff(*head_tree, *index.tree);
  EXPECT_THAT(changes.modified, UnorderedElementsAre("staged.txt"));
  EXPECT_THAT(changes.added, UnorderedElementsAre("new.txt"));

  // checked_tree is a plain pointer into `index`, which therefore has to outlive the call. With it
  // set, MakeCommitInfo() must find the same changes as the direct diff above.
  CommitInfoSource source{.paths = &paths_,
                          .checked_tree = index.tree.get(),
                          .source_root = repo_.path()};
  std::optional<CommitInfo> info =
      MakeCommitInfo(source, source_control.GetHeadCommit(), false);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->files.modified, UnorderedElementsAre("staged.txt"));
  EXPECT_THAT(info->files.added, UnorderedElementsAre("new.txt"));
}

// Enough lines that one changed line keeps a file 50 % like its old self.
// Each file's lines are its own, so that no two files look alike.
std::string RenameBody(const std::string& name, const std::string& tail = "") {
  // RenameBody("edited", "changed\n") has eleven lines, ten of them shared with
  // RenameBody("edited"), while RenameBody("moved") shares no line with either.
  std::string body;
  for (int n = 0; n < 10; ++n)
    body += name + " line " + std::to_string(n) + "\n";
  return body + tail;
}

TEST_F(CommitInfoTest, UpstreamPairsRenamesAndCopiesWithTheirOldPaths) {
  repo_.Write("moved.txt", RenameBody("moved"));
  repo_.Write("edited.txt", RenameBody("edited"));
  repo_.Write("dir/inner.txt", RenameBody("inner"));
  repo_.Write("source.txt", RenameBody("source"));
  repo_.Write("gone.txt", "alone\n");
  repo_.CommitAll("first");

  // The renames reach git in different ways: this one is staged, the next is made on disk only and
  // edited as well, and the third moves a whole directory, which has to be paired file by file.
  repo_.Git({"mv", "moved.txt", "staged_move.txt"});
  fs::rename(repo_.path() / "edited.txt", repo_.path() / "now_edited.txt");
  repo_.Write("now_edited.txt", RenameBody("edited", "changed\n"));
  repo_.Git({"mv", "dir", "moved_dir"});
  // The copy carries the committed text while "source.txt" is itself edited. That puts the source
  // among the changed files, where git by default looks for the origin of a copy.
  repo_.Write("copy.txt", RenameBody("source"));
  repo_.Write("source.txt", RenameBody("source", "changed\n"));
  // A deletion and an addition with nothing in common, to show that pairing needs similar content
  // and does not simply match leftovers.
  fs::remove(repo_.path() / "gone.txt");
  repo_.Write("unrelated.txt", "nothing alike\n");

  GitSourceControl source_control(repo_.root());
  auto tree = source_control.GetHeadCommit()->GetTree();
  const std::map<std::string, std::string> pairs = {
      {"staged_move.txt", "moved.txt"},
      {"now_edited.txt", "edited.txt"},
      {"moved_dir/inner.txt", "dir/inner.txt"},
      {"copy.txt", "source.txt"}};

  FileChanges paired = FileChangesFromStatus(*tree, true);
  std::map<std::string, std::string> found;
  for (const auto& [now, before] : paired.renamed_from) {
    found[now.string()] = before.string();
    // A paired path must also be in `modified`, since that set is what makes MakeShadowTree()
    // write the file; renamed_from only says where its content comes from.
    EXPECT_TRUE(paired.modified.contains(now)) << now.string();
  }
  EXPECT_EQ(found, pairs);
  EXPECT_THAT(paired.added, UnorderedElementsAre("unrelated.txt"));
  // The old paths of renamed files stay deleted, so the shadow tree restores them as well.
  // "source.txt" is not among them because it still exists after the copy.
  EXPECT_THAT(paired.deleted,
              UnorderedElementsAre("moved.txt", "edited.txt", "dir/inner.txt",
                                   "gone.txt"));

  // Without pairing nothing changes for the other callers.
  FileChanges plain = FileChangesFromStatus(*tree);
  EXPECT_TRUE(plain.renamed_from.empty());
  // The four paired paths fall back to added and join "unrelated.txt", which makes five.
  EXPECT_EQ(plain.added.size(), pairs.size() + 1);

  // The upstream side of a paired file is its old content under its new
  // name; what git does not pair stays out.
  base::AutoDeleteDir shadow =
      MakeShadowTree(paths_, paired, *tree, base::AbsolutePath(repo_.path()));
  std::map<std::string, std::string> entries = Describe(shadow.path());
  // The shadow tree holds the old text at the new path, so a file can be compared with its former
  // self under one name. "now_edited.txt" therefore lacks the "changed" line.
  EXPECT_EQ(entries["staged_move.txt"], "= " + RenameBody("moved"));
  EXPECT_EQ(entries["now_edited.txt"], "= " + RenameBody("edited"));
  EXPECT_EQ(entries["moved_dir/inner.txt"], "= " + RenameBody("inner"));
  EXPECT_EQ(entries["copy.txt"], "= " + RenameBody("source"));
  EXPECT_FALSE(entries.contains("unrelated.txt"));

  // The same pairs between two trees, as for a commit or the index.
  repo_.CommitAll("second");
  // `tree` still stands for the first commit, while `head` is read again after the second one, so
  // the same edits now lie between two trees.
  auto head = source_control.GetHeadCommit()->GetTree();
  FileChanges between = FileChangesFromDiff(*tree, *head, true);
  found.clear();
  for (const auto& [now, before] : between.renamed_from) {
    found[now.string()] = before.string();
  }
  EXPECT_EQ(found, pairs);
  EXPECT_THAT(between.added, UnorderedElementsAre("unrelated.txt"));
}

TEST_F(CommitInfoTest, FailuresGiveNoCommitInfo) {
  repo_.Write("a.txt", "a\n");
  repo_.CommitAll("first");
  GitSourceControl source_control(repo_.root());

  {
    LogCapture log;
    CommitInfoSource source{.paths = &paths_, .source_root = repo_.path()};
    // A null commit is an ordinary case, not a failure: the result is empty and nothing is logged.
    EXPECT_FALSE(MakeCommitInfo(source, nullptr, true).has_value());
    EXPECT_EQ(log.text(), "");
  }
  {
    // The temporary directory cannot be made below a file.
    repo_.Write("blocker", "file\n");
    // A path component that is a regular file makes creating the directory fail whatever
    // permissions the test runs with. The error must end in an empty result and a log line, not in
    // an exception.
    paths_.temp_dir = repo_.path() / "blocker" / "tmp";
    // A capture of its own keeps the text apart from the first block, which required an empty log.
    LogCapture log;
    CommitInfoSource source{.paths = &paths_, .source_root = repo_.path()};
    EXPECT_FALSE(MakeCommitInfo(source, source_control.GetHeadCommit(), true)
                     .has_value());
    EXPECT_THAT(
        log.text(),
        ::testing::HasSubstr("Error creating commit info (reference: none)"));
  }
}

}  // namespace
}  // namespace torvy::cli::lint
