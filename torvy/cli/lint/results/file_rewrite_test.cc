// Where RewriteFiles() stages new contents, and what it clears of writes
// that a killed process left there.
#include "torvy/cli/lint/results/file_rewrite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `dir`, relative to it, below every level.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(entry.path().lexically_relative(dir).string());
  }
  return names;
}

class FileRewriteTest : public ::testing::Test {
 protected:
  void Rewrite(const std::string& content) {
    const FileRewrite rewrite{
        .path = root_ / "a.py",
        .content = content,
        .not_modified_since = fs::file_time_type::clock::now(),
        .old_content = "x  =  1\n"};
    RewriteFiles(root_, {&rewrite, 1});
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("rewrite-test");
  base::AbsolutePath root_{dir_.path() / "repo"};
  FileRewriteTest() {
    fs::create_directories(root_.path());
    std::ofstream(root_.path() / "a.py") << "x  =  1\n";
  }
};

TEST_F(FileRewriteTest, NothingIsLeftBesideTheFile) {
  struct Case {
    std::string name;
    // Makes the repository's git directory; returns where it is.
    std::function<fs::path(const fs::path& root)> git_dir;
  };
  const Case cases[] = {
      {"git directory",
       [](const fs::path& root) {
         fs::create_directory(root / ".git");
         return root / ".git";
       }},
      {"linked work tree",
       [](const fs::path& root) {
         const fs::path linked = root.parent_path() / "main.git/worktrees/a";
         fs::create_directories(linked);
         std::ofstream(root / ".git") << "gitdir: " << linked.string() << "\n";
         return linked;
       }},
      {"no git directory", [](const fs::path&) { return fs::path(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / ".git");
    const fs::path git_dir = c.git_dir(root_.path());
    const std::set<std::string> before = Tree(root_.path());
    Rewrite("x = 1\n");
    EXPECT_EQ(Read(root_.path() / "a.py"), "x = 1\n");
    std::set<std::string> after = Tree(root_.path());
    std::erase_if(after, [](const std::string& name) {
      return name.starts_with(".git/torvy-write-back");
    });
    EXPECT_EQ(after, before);
    // The new content waited in the git directory, which keeps no copy.
    if (!git_dir.empty()) {
      EXPECT_THAT(Tree(git_dir / "torvy-write-back"),
                  ::testing::ElementsAre("lock"));
    }
  }
}

TEST_F(FileRewriteTest, ClearsWhatNoLiveWriterHolds) {
  fs::create_directory(root_.path() / ".git");
  Rewrite("x = 1\n");
  const fs::path area = root_.path() / ".git/torvy-write-back";
  std::ofstream(area / "new-dead01") << "left by a killed daemon";

  // A writer that is still staging holds the area's lock: its file stays.
  const int live = ::open((area / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_SH), 0);
  Rewrite("x = 2\n");
  EXPECT_TRUE(fs::exists(area / "new-dead01"));
  ::close(live);

  Rewrite("x = 3\n");
  EXPECT_EQ(Read(root_.path() / "a.py"), "x = 3\n");
  EXPECT_THAT(Tree(area), ::testing::ElementsAre("lock"));
}

TEST_F(FileRewriteTest, AnotherUsersGitDirectoryGetsNothingOfOurs) {
  // Only root may write into a directory another user owns and cannot make
  // one owned by someone else otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path git_dir = root_.path() / ".git";
  fs::create_directory(git_dir);
  ASSERT_EQ(::chown(git_dir.c_str(), 65534, 65534), 0);
  Rewrite("x = 1\n");
  EXPECT_EQ(Read(root_.path() / "a.py"), "x = 1\n");
  EXPECT_TRUE(fs::is_empty(git_dir));
  EXPECT_EQ(Tree(root_.path()), (std::set<std::string>{".git", "a.py"}));
}

}  // namespace
}  // namespace torvy::cli::lint
