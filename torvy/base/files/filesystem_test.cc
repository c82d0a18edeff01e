/*
 * Checks the file-system helpers on small trees built under a directory made for each test, with
 * paths given relative to Root(). The upward searches run from a table over one shared tree, whose
 * entries are placed so that order of names, nearness and kind of entry each decide some case. The
 * other tests compare contents, permission bits or the set of visited paths before and after a
 * call. Links that lead out of the walked tree show that the helpers do not follow them.
 */
#include "torvy/base/files/filesystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/path_utils.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

class FilesystemTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path(); }

  // Creates the parent directories first, since std::ofstream does not, so one call can build a
  // whole branch.
  void MakeFile(const fs::path& relative, const std::string& content = "") {
    fs::create_directories((Root() / relative).parent_path());
    std::ofstream(Root() / relative) << content;
  }
  void MakeDir(const fs::path& relative) {
    fs::create_directories(Root() / relative);
  }

  AutoDeleteDir dir_ =
      AutoDeleteDir::Create("filesystem-test-", ::testing::TempDir());
};

TEST_F(FilesystemTest, FindUpwards) {
  // outer/.marker lies above the base outer/repo.
  MakeDir("outer/.marker");
  MakeDir("outer/repo/.torvy");
  MakeDir("outer/repo/.git");
  MakeDir("outer/repo/plain/deep");
  MakeFile("outer/repo/sub/.git");  // a submodule's .git is a file
  // A directory with a lock file's name: a search for files has to pass it and climb on to the
  // real file in outer/repo.
  MakeDir("outer/repo/sub/deep/Cargo.lock");
  MakeFile("outer/repo/Cargo.lock");
  const fs::path base = Root() / "outer/repo";

  const struct {
    const char* name;
    fs::path start;
    std::vector<std::string_view> names;
    Accept accept;
    std::optional<std::pair<fs::path, std::string>> want;
  } cases[] = {
      {"list order within one directory",
       "plain/deep",
       {".torvy", ".git"},
       Accept::kFilesAndDirectories,
       {{base, ".torvy"}}},
      {"other order",
       "plain/deep",
       {".git", ".torvy"},
       Accept::kFilesAndDirectories,
       {{base, ".git"}}},
      {"nearer directory wins",
       "sub/deep",
       {".torvy", ".git"},
       Accept::kFilesAndDirectories,
       {{base / "sub", ".git"}}},
      {"directories only skip the file",
       "sub/deep",
       {".git"},
       Accept::kDirectories,
       {{base, ".git"}}},
      {"files only skip the directory",
       "sub/deep",
       {"Cargo.lock"},
       Accept::kFiles,
       {{base, "Cargo.lock"}}},
      {"the base itself is checked",
       ".",
       {".torvy"},
       Accept::kFilesAndDirectories,
       {{base, ".torvy"}}},
      {"never above the base",
       "plain/deep",
       {".marker"},
       Accept::kFilesAndDirectories,
       std::nullopt},
      {"a missing start still climbs",
       "gone/away",
       {".git"},
       Accept::kDirectories,
       {{base, ".git"}}},
      {"an absolute start outside the base climbs to the root",
       Root() / "outer/elsewhere",
       {".marker"},
       Accept::kFilesAndDirectories,
       {{Root() / "outer", ".marker"}}},
      {"nothing anywhere",
       "plain",
       {"no-such-marker"},
       Accept::kFilesAndDirectories,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindUpwards(base, c.start, c.names, c.accept);
    // Asserted, not just expected, because the lines below dereference `want` whenever something
    // was found.
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      // The directory comes back as it was spelt on the climb. For the start "." that is base/".",
      // which equals `base` only once normalised.
      EXPECT_EQ(NormalizePath(found->first), c.want->first);
      EXPECT_EQ(found->second, c.want->second);
    }
  }
}

TEST_F(FilesystemTest, OneNameForms) {
  MakeFile("repo/Cargo.lock");
  MakeDir("repo/a/Cargo.lock");
  MakeDir("repo/a/b");
  const fs::path base = Root() / "repo";

  // The same tree gives two answers: a/Cargo.lock is a directory, so the search for files passes
  // it and ends at the base, while the search for either kind stops at "a".
  EXPECT_EQ(FindFileUpwards(base, "a/b", "Cargo.lock"), base);
  EXPECT_EQ(FindUpwards(base, "a/b", "Cargo.lock"), base / "a");
  EXPECT_EQ(FindFileUpwards(base, "a/b", "missing"), std::nullopt);
  const auto root = FindAnyUpwards(base, "a/b", {"Cargo.lock"});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->first, base / "a");
}

TEST_F(FilesystemTest, WriteNewContentsReplacesTheWholeFile) {
  const fs::path path = dir_.path() / "out";
  // The order matters: "short" after the longer text shows that no old tail survives, the empty
  // string that a file can be emptied, and the last one writes 300 << 10 = 307200 bytes.
  for (const std::string& text :
       {std::string("a longer first text"), std::string("short"), std::string(),
        std::string(300 << 10, 'x')}) {
    WriteNewContents(path, text);
    EXPECT_EQ(File::Open(path, O_RDONLY, "rb").ReadAll(), text);
  }
  // The file may be created but its parent directory may not, so a missing parent is an error. So
  // is a directory in the file's place, which cannot be opened for writing.
  EXPECT_THROW(WriteNewContents(dir_.path() / "missing" / "out", "x"),
               ErrnoException);
  EXPECT_THROW(WriteNewContents(dir_.path(), "x"), ErrnoException);
}

TEST_F(FilesystemTest, BackupFile) {
  MakeFile("user.yaml", "old: config\n");
  const auto backup = BackupFile(Root() / "user.yaml");
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->parent_path(), Root());
  EXPECT_THAT(backup->filename().native(),
              MatchesRegex("user-old-[A-Za-z0-9]{3}\\.yaml"));
  std::ifstream copy(*backup);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}),
            "old: config\n");
  EXPECT_TRUE(fs::exists(Root() / "user.yaml"));

  // Without an extension the random part ends the name, with no dot after it.
  MakeFile("notes", "n");
  const auto plain = BackupFile(Root() / "notes");
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(plain->filename().native(),
              MatchesRegex("notes-old-[A-Za-z0-9]{3}"));
}

TEST_F(FilesystemTest, BackupOfAMissingFileIsNothing) {
  EXPECT_EQ(BackupFile(Root() / "missing.yaml"), std::nullopt);
  // An empty directory shows that the attempt left no stray copy behind.
  EXPECT_TRUE(fs::is_empty(Root()));
  // A failing copy is reported as no backup, not thrown.
  EXPECT_EQ(BackupFile(Root() / "missing-dir/x.yaml"), std::nullopt);
}

fs::perms Perms(const fs::path& path) {
  // Reads the entry's own status without following links.
  return fs::symlink_status(path).permissions();
}

TEST_F(FilesystemTest, AddOwnerPermissionsRecursively) {
  MakeFile("tree/sub/file");
  MakeDir("outside");
  fs::create_directory_symlink(Root() / "outside", Root() / "tree/link");
  // The modes are tightened only after the tree is complete, as directories without owner write
  // would refuse new entries.
  fs::permissions(Root() / "tree/sub/file", fs::perms(0400));
  fs::permissions(Root() / "tree/sub", fs::perms(0500));
  fs::permissions(Root() / "outside", fs::perms(0500));
  fs::permissions(Root() / "tree", fs::perms(0550));

  AddOwnerPermissionsRecursively(Root() / "tree");

  // 0550 with 0700 added gives 0750, so the group bits stay. For "sub", 0500 becomes 0700, while
  // the file inside keeps 0400.
  EXPECT_EQ(Perms(Root() / "tree"), fs::perms(0750));  // other bits kept
  EXPECT_EQ(Perms(Root() / "tree/sub"), fs::perms(0700));
  EXPECT_EQ(Perms(Root() / "tree/sub/file"), fs::perms(0400));
  // Reachable from the tree only through tree/link, so unchanged bits show that the link was not
  // followed.
  EXPECT_EQ(Perms(Root() / "outside"), fs::perms(0500));
  fs::permissions(Root() / "outside", fs::perms(0700));
}

TEST_F(FilesystemTest, WalkTreeSkipsOnlyTheTopLevelWorkingArea) {
  MakeFile("a.txt");
  MakeFile(".torvy/x");
  MakeFile("d/e/f");
  MakeFile("d2/.torvy/y");
  MakeFile("target/t");
  fs::create_symlink(Root() / "target", Root() / "d/link");
  fs::create_symlink("target", Root() / "top");
  // Following this one would walk the whole machine and flood `seen`.
  fs::create_symlink("/", Root() / "everything");

  std::vector<std::string> seen;
  WalkTree(Root(), [&](const fs::directory_entry& entry) {
    // Works on the text alone. fs::relative() would resolve links, and "everything" would then not
    // appear under its own name.
    seen.push_back(entry.path().lexically_relative(Root()).native());
  });
  // Top-level directories such as "d" and "target" are walked but not listed, ".torvy/x" is
  // skipped, and the deeper "d2/.torvy" is reported with its file. The order is left open because
  // directory iteration promises none.
  EXPECT_THAT(seen, UnorderedElementsAre("a.txt", "d/e", "d/e/f", "d/link",
                                         "d2/.torvy", "d2/.torvy/y", "target/t",
                                         "top", "everything"));
}

TEST_F(FilesystemTest, WalkTreeOfAMissingRootThrows) {
  // The directory iterator throws while it is being built, so the visitor never runs.
  EXPECT_THROW(WalkTree(Root() / "missing", [](const auto&) {}),
               fs::filesystem_error);
}

}  // namespace
}  // namespace torvy::base
