/*
 * Checks NoSourceControl on real temporary directories: its single "HEAD" commit, file reading,
 * the directory walk and the ignore and LFS rules. The fixture's directory is not initialised as a
 * git repository, so the rules come from files that each test writes. Files are written before the
 * first query that depends on them, since the rule caches belong to the shared source control
 * object. The link test uses an initialised repository instead and takes git's own answers as the
 * expected ones.
 */
#include "torvy/cli/source_control/no_source_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "torvy/base/exceptions.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

using testing::TempRepo;
using ::testing::UnorderedElementsAre;

class NoSourceControlTest : public ::testing::Test {
 protected:
  NoSourceControlTest()
      : repo_(/*init=*/false),
        source_control_(base::AbsolutePath(repo_.path())) {}

  // Must be declared before the source control, whose constructor call uses this path; members are
  // initialised in the order of their declaration.
  TempRepo repo_;
  NoSourceControl source_control_;
};

TEST_F(NoSourceControlTest, OnlyCommitIsHead) {
  auto commit = source_control_.GetTree("HEAD");
  EXPECT_EQ(commit->GetSha(), "HEAD");
  EXPECT_EQ(commit->GetAuthor(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(source_control_.GetHeadCommit()->GetSha(), "HEAD");
  EXPECT_EQ(source_control_.GetDivergentCommit()->GetSha(), "HEAD");
  EXPECT_EQ(source_control_.TryGetDivergentCommit()->GetSha(), "HEAD");
  EXPECT_EQ(source_control_.GetUpstreamMergeBase(), nullptr);
  EXPECT_EQ(source_control_.GetTorvyBranch(), "HEAD");

  try {
    source_control_.GetTree("main");
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "NoSourceControl::GetTree only supports 'HEAD' but was given "
                 "main");
  }
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  // Without the rethrow the outer check would fail.
  EXPECT_THROW(
      {
        try {
          source_control_.GetIndex(std::nullopt);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Index not implemented");
          throw;
        }
      },
      std::runtime_error);
}

// The record comes back unchanged: no remote is looked up, and nobody checks that a branch "trunk"
// exists.
TEST_F(NoSourceControlTest, StoresRepoConfigAsGiven) {
  RepoConfig config;
  config.host = "example.com";
  config.torvy_branch = "trunk";
  source_control_.SetRepoConfig(config);
  EXPECT_EQ(source_control_.GetRepoConfig(), config);
}

TEST_F(NoSourceControlTest, ReadsFilesRelativeToItsRoot) {
  // The length is given because the text has a zero byte inside: 5 + 1 + 4 = 10 bytes. Built from
  // the literal alone, the string would end after "bytes".
  repo_.Write("dir/a.txt", std::string("bytes\0more", 10));
  auto tree = source_control_.GetHeadCommit()->GetTree();
  // Not relative to the process's working directory.
  EXPECT_EQ(tree->GetFileContents("dir/a.txt"), std::string("bytes\0more", 10));
  EXPECT_THROW(tree->GetFileContents("missing.txt"), base::ErrnoException);
}

TEST_F(NoSourceControlTest, WalksDirectoriesWithIgnoreRules) {
  repo_.Write(".gitignore", "*.log\nbuild/\n");
  repo_.Write("a.txt", "");
  repo_.Write("a.log", "");
  repo_.Write("build/out.o", "");
  repo_.Write("src/b.cc", "");
  // The nested rule must reach "src/c.gen" but not "other/c.gen", which shows that a directory's
  // rules are dropped again when the walk leaves it.
  repo_.Write("src/.gitignore", "*.gen\n");
  repo_.Write("src/c.gen", "");
  repo_.Write("other/c.gen", "");
  // The link is expected in neither set, although its target is listed as unmodified.
  std::filesystem::create_symlink("a.txt", repo_.path() / "link.txt");
  // Made by hand, as the fixture has no repository; its config file must not turn up in the
  // results.
  std::filesystem::create_directories(repo_.path() / ".git");
  repo_.Write(".git/config", "");

  auto tree = source_control_.GetHeadCommit()->GetTree();
  PathSet unmodified, ignored;
  tree->GetStatusFiles({base::RelativePath(".")}, {},
                       {.ignored = &ignored, .unmodified = &unmodified});
  EXPECT_THAT(unmodified,
              UnorderedElementsAre(".gitignore", "a.txt", "src/b.cc",
                                   "src/.gitignore", "other/c.gen"));
  EXPECT_THAT(ignored,
              UnorderedElementsAre("a.log", "build/out.o", "src/c.gen"));

  // Only the ignored set: directories that are not ignored are not entered.
  PathSet only_ignored;
  // "src/c.gen" is absent this time: "src" itself belongs to the unmodified side, which has no set
  // here, so the walk does not go in.
  tree->GetStatusFiles({base::RelativePath(".")}, {},
                       {.ignored = &only_ignored});
  EXPECT_THAT(only_ignored, UnorderedElementsAre("a.log", "build/out.o"));

  // A listed directory that is itself ignored yields ignored files.
  PathSet below_unmodified, below_ignored;
  // No rule matches "out.o" by itself; it is ignored because the walk starts in an ignored
  // directory. The tree passed as the other side is not used.
  tree->GetFiles({base::RelativePath("build")}, {}, *tree,
                 {.ignored = &below_ignored, .unmodified = &below_unmodified});
  EXPECT_TRUE(below_unmodified.empty());
  EXPECT_THAT(below_ignored, UnorderedElementsAre("build/out.o"));
}

TEST_F(NoSourceControlTest, ListedFilesMustBeRegularFiles) {
  repo_.Write(".gitignore", "*.log\n");
  repo_.Write("a.txt", "");
  repo_.Write("a.log", "");
  // When listed by name the link is followed to "a.txt" and counts as a regular file, in contrast
  // to a link met during a walk.
  std::filesystem::create_symlink("a.txt", repo_.path() / "link.txt");
  std::filesystem::create_directories(repo_.path() / "dir");

  auto tree = source_control_.GetHeadCommit()->GetTree();
  PathSet unmodified, ignored;
  tree->GetStatusFiles({}, {"a.txt", "a.log", "link.txt", "missing.txt", "dir"},
                       {.ignored = &ignored, .unmodified = &unmodified});
  EXPECT_THAT(unmodified, UnorderedElementsAre("a.txt", "link.txt"));
  EXPECT_THAT(ignored, UnorderedElementsAre("a.log"));

  PathSet nothing;
  // The ignored set is left null here, and empty lists add nothing.
  tree->GetStatusFiles({}, {}, {.unmodified = &nothing});
  EXPECT_TRUE(nothing.empty());
}

TEST_F(NoSourceControlTest, IsIgnoredFindsOutDirectories) {
  repo_.Write(".gitignore", "build/\n");
  std::filesystem::create_directories(repo_.path() / "build");
  EXPECT_TRUE(source_control_.IsIgnored(base::RelativePath("build")));
  // An explicit type is taken at its word and the disk is not asked, so the directory rule does
  // not match the same path here.
  EXPECT_FALSE(source_control_.IsIgnored(base::RelativePath("build"), false));
  // A path that does not exist counts as a file.
  EXPECT_FALSE(source_control_.IsIgnored(base::RelativePath("x/build")));
  // This file does not exist either, but its parent "build" matches the rule, and that is enough.
  EXPECT_TRUE(source_control_.IsIgnored(base::RelativePath("build/a.o")));
}

// git takes a symbolic link for a file even when it leads to a directory, so
// a directory rule does not ignore it.
TEST(NoSourceControlLinkTest, LinksAreIgnoredAsGitCheckIgnoreSays) {
  TempRepo repo;
  // Three rules end in a slash and so match real directories alone; "linkfile" has none and
  // matches a link as well.
  repo.Write(".gitignore", "linkdir/\nrealdir/\nfilelink/\nlinkfile\n");
  repo.Write("realdir/f", "x");
  repo.Write("file", "x");
  std::filesystem::create_directory_symlink("realdir", repo.path() / "linkdir");
  std::filesystem::create_symlink("file", repo.path() / "filelink");
  std::filesystem::create_symlink("realdir", repo.path() / "linkfile");
  NoSourceControl plain(base::AbsolutePath(repo.path()));
  for (const char* path : {"linkdir", "realdir", "filelink", "linkfile"}) {
    SCOPED_TRACE(path);
    const testing::RunResult answer =
        testing::Run({"git", "check-ignore", "-q", "--", path}, repo.path());
    // git check-ignore exits with 0 for an ignored path and 1 for one that is not. Larger codes
    // are errors and must not be read as "not ignored".
    ASSERT_LE(answer.exit_code, 1) << answer.err;
    const bool ignored = answer.exit_code == 0;
    EXPECT_EQ(plain.IsIgnored(base::RelativePath(path)), ignored);
  }
}

TEST_F(NoSourceControlTest, LfsOnlyForTheExactValue) {
  // The last rule sets the filter without a value, which is a state and not a string. The patterns
  // have no slash, so "*.bin" also matches in "deep".
  repo_.Write(".gitattributes",
              "*.bin filter=lfs\n*.cst filter=lfs-custom\n*.set filter\n");
  EXPECT_TRUE(source_control_.IsLfsFile(base::RelativePath("a.bin")));
  EXPECT_TRUE(source_control_.IsLfsFile(base::RelativePath("deep/a.bin")));
  EXPECT_FALSE(source_control_.IsLfsFile(base::RelativePath("a.cst")));
  EXPECT_FALSE(source_control_.IsLfsFile(base::RelativePath("a.set")));
  EXPECT_FALSE(source_control_.IsLfsFile(base::RelativePath("a.txt")));
}

}  // namespace
}  // namespace torvy::cli::source_control
