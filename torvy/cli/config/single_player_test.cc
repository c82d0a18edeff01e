/*
 * Runs the exclude-file functions against a real repository made by git init in a temporary
 * directory. The fixture reads and writes .git/info/exclude as raw bytes, so the file can be
 * compared exactly after each call. The return codes carry the result: 0 for added, found or
 * removed, 1 when there is nothing to do, 2 when the exclude file or the git directory is absent.
 */
#include "torvy/cli/config/single_player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;

class SinglePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("git init -q " + repo_.native()).c_str()), 0);
    // git init may create info from its template; without it, the add has to create the directory
    // itself.
    fs::remove_all(repo_ / ".git" / "info");
  }
  std::string Exclude() {
    // A missing file reads as "" too, so an empty result does not prove that the file exists.
    std::ifstream in(exclude_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void SetExclude(const std::string& text) {
    fs::create_directories(exclude_.parent_path());
    std::ofstream(exclude_, std::ios::binary) << text;
  }

  // Declaration order matters: repo_ is built from dir_, and exclude_ from repo_.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("single-player-test");
  fs::path repo_ = dir_.path() / "repo";
  fs::path exclude_ = repo_ / ".git" / "info" / "exclude";
  const std::string marker_ = std::string(kSinglePlayerComment) + "/.torvy\n";
};

TEST_F(SinglePlayerTest, AddDetectRemove) {
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, true), 2);
  EXPECT_EQ(TryAddDotTorvyToGitExclude(repo_), 0);
  EXPECT_EQ(Exclude(), marker_);
  EXPECT_EQ(TryAddDotTorvyToGitExclude(repo_), 1);
  EXPECT_EQ(Exclude(), marker_);

  // With true the call only looks: it reports 0 and the file keeps its marker.
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, true), 0);
  EXPECT_EQ(Exclude(), marker_);
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, false), 0);
  EXPECT_EQ(Exclude(), "");
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, true), 1);
}

TEST_F(SinglePlayerTest, RemovingKeepsOtherLinesInOrder) {
  SetExclude("*.o\n" + marker_ + "build/\r\nlast");
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, false), 0);
  EXPECT_EQ(Exclude(), "*.o\nbuild/\r\nlast");
}

TEST_F(SinglePlayerTest, OnlyExactLinesAreMarkers) {
  const std::string texts[] = {"/.torvy/\n", "  /.torvy\n", "/.torvy"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    SetExclude(text);
    EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, true), 1);
    EXPECT_EQ(TryAddDotTorvyToGitExclude(repo_), 0);
    // A last line without a line feed keeps its own line.
    const std::string before = text.back() == '\n' ? text : text + "\n";
    EXPECT_EQ(Exclude(), before + marker_);
    EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, false), 0);
    EXPECT_EQ(Exclude(), before);
  }
}

// Sharing removes what hiding added and nothing the user wrote, even the
// same pattern; the file is replaced whole, so it is never torn.
TEST_F(SinglePlayerTest, RemovesOnlyTheMarkerItAdded) {
  // Here the pattern has no comment before it and the comment no pattern after it, so there is no
  // marker to remove, yet the add finds the pattern present.
  const std::string mine =
      "/.torvy\n# mine\n" + std::string(kSinglePlayerComment);
  SetExclude(mine);
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, true), 1);
  EXPECT_EQ(TryAddDotTorvyToGitExclude(repo_), 1);
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, false), 1);
  EXPECT_EQ(Exclude(), mine);

  SetExclude("/.torvy\n" + marker_);
  struct stat before {};
  ASSERT_EQ(::stat(exclude_.c_str(), &before), 0);
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(repo_, false), 0);
  EXPECT_EQ(Exclude(), "/.torvy\n");
  struct stat after {};
  ASSERT_EQ(::stat(exclude_.c_str(), &after), 0);
  // A new inode shows that another file took the old one's place; the mode must survive that.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(SinglePlayerTest, NoGitDirectory) {
  const fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(TryAddDotTorvyToGitExclude(plain), 2);
  EXPECT_EQ(TryRemoveDotTorvyFromGitExclude(plain, false), 2);
  EXPECT_FALSE(fs::exists(plain / ".git"));
}

}  // namespace
}  // namespace torvy::cli::config
