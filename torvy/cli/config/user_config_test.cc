#include "torvy/cli/config/user_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/paths.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class UserConfigTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) { std::ofstream(user_) << text; }
  fs::perms Perms(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
  }
  std::vector<fs::path> Backups() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().native().starts_with("user-old-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  UserConfig Load(UserLoadOptions options = {.read = true, .create = true},
                  std::optional<std::string> id = std::nullopt) {
    return LoadUser(options, mtime_, id, changed_);
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("user-config-test");
  testing::ScopedEnv cache_{"TORVY_CACHE", dir_.path().c_str()};
  fs::path user_ = dir_.path() / "user.yaml";
  fs::file_time_type mtime_;
  std::atomic<bool> changed_ = false;
};

TEST_F(UserConfigTest, MissingFileIsCreatedPrivatelyWithAFreshId) {
  const UserConfig config = Load();
  EXPECT_EQ(config.version(), "0.1");
  EXPECT_THAT(config.anonymous_id(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]"
                           "{3}-[0-9a-f]{12}"));
  EXPECT_TRUE(changed_);
  EXPECT_EQ(mtime_, fs::last_write_time(user_));
  EXPECT_EQ(Perms(user_), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Read(user_), HasSubstr(config.anonymous_id()));

  changed_ = false;
  const UserConfig again = Load({.read = true});
  EXPECT_EQ(again.anonymous_id(), config.anonymous_id());
  EXPECT_FALSE(changed_);
}

TEST_F(UserConfigTest, GivenIdIsUsedForANewFile) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(Load({.read = true, .create = true}, id).anonymous_id(), id);
}

TEST_F(UserConfigTest, MissingFileWithoutCreateThrows) {
  try {
    Load({.read = true, .create = false});
    FAIL() << "no exception";
  } catch (const NotFoundException& e) {
    EXPECT_EQ(std::string(e.what()),
              "user.yaml does not exist in " + GetCacheDir().native() + ".");
  }
  EXPECT_FALSE(fs::exists(user_));
  EXPECT_FALSE(changed_);
}

TEST_F(UserConfigTest, ExistingFileWithoutReadThrows) {
  Load();
  EXPECT_THROW(Load({.read = false, .create = true}), std::runtime_error);
}

TEST_F(UserConfigTest, ValidFileIsReturnedUnchanged) {
  const std::string text =
      "version: 0.1\nanonymous_id: 0F8FAD5B-D9CB-469F-A165-70867728950E\n"
      "torvy_user:\n  email: a@example.com\n  tokens:\n    access_token: t\n";
  Write(text);
  const UserConfig config = Load();
  EXPECT_EQ(config.torvy_user().tokens().access_token(), "t");
  EXPECT_EQ(config.anonymous_id(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_FALSE(changed_);
  EXPECT_EQ(Read(user_), text);
  EXPECT_EQ(mtime_, fs::last_write_time(user_));
}

TEST_F(UserConfigTest, InvalidFileIsBackedUpAndRepairedKeepingTheAccount) {
  const std::string ids[] = {"'{0f8fad5b-d9cb-469f-a165-70867728950e}'", "1234",
                             "''", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                             "0f8fad5bxd9cb-469f-a165-7086772895e"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    for (const fs::path& backup : Backups()) fs::remove(backup);
    changed_ = false;
    const std::string text = "version: 0.1\nanonymous_id: " + id +
                             "\ntorvy_user:\n  tokens:\n    refresh_token: r\n"
                             "daemon:\n  idle_timeout: 2h\n";
    Write(text);
    fs::permissions(user_, fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read);
    const UserConfig config = Load();
    EXPECT_TRUE(changed_);
    EXPECT_EQ(config.torvy_user().tokens().refresh_token(), "r");
    EXPECT_EQ(config.daemon().idle_timeout(), "2h");
    EXPECT_FALSE(ValidateAnonymousId(config.anonymous_id()));
    const std::vector<fs::path> backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_THAT(backups[0].filename().native(),
                MatchesRegex("user-old-[A-Za-z0-9]{3}\\.yaml"));
    EXPECT_EQ(Read(backups[0]), text);
    // The backup holds the tokens too: nobody else may read it.
    EXPECT_EQ(Perms(backups[0]),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Perms(user_), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mtime_, fs::last_write_time(user_));
  }
}

TEST_F(UserConfigTest, UnsupportedVersionOrBrokenYamlIsRepaired) {
  struct Case {
    std::string text;
    bool keeps_email;
  } cases[] = {
      {"version: 0.2\nanonymous_id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
       "torvy_user: {email: a@b.c}\n",
       true},
      {"version: [0.1\ntorvy_user: {email: a@b.c}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    const UserConfig config = Load({.read = true});
    EXPECT_EQ(config.version(), "0.1");
    EXPECT_EQ(config.torvy_user().email(), c.keeps_email ? "a@b.c" : "");
    EXPECT_NE(config.anonymous_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  EXPECT_EQ(Backups().size(), 2u);
}

// Only a file that was read and found invalid is repaired; one that cannot
// be read at all may still hold good tokens.
TEST_F(UserConfigTest, UnreadableFileIsNotReplaced) {
  fs::create_directories(user_ / "inside");
  EXPECT_ANY_THROW(Load());
  EXPECT_TRUE(fs::is_directory(user_ / "inside"));
  EXPECT_TRUE(Backups().empty());
  EXPECT_FALSE(changed_);
}

TEST_F(UserConfigTest, SaveReplacesTheFileWholeAndPrivately) {
  UserConfig config = Load();
  config.mutable_torvy_user()->mutable_tokens()->set_access_token("secret");
  config.mutable_daemon()->set_check_for_upgrades(false);
  const fs::file_time_type written = SaveUserConfig(config);
  EXPECT_EQ(written, fs::last_write_time(user_));
  EXPECT_EQ(Perms(user_), fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = Read(user_);
  // Keys in sort-key order.
  EXPECT_LT(text.find("version"), text.find("anonymous_id"));
  EXPECT_LT(text.find("anonymous_id"), text.find("torvy_user"));
  EXPECT_LT(text.find("torvy_user"), text.find("daemon"));
  const UserConfig read = Load({.read = true});
  EXPECT_EQ(read.torvy_user().tokens().access_token(), "secret");
  EXPECT_TRUE(read.daemon().has_check_for_upgrades());
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().native(),
                MatchesRegex("user\\.yaml(\\.lock)?"));
  }
}

// Processes that start at once on a fresh machine must agree on one file.
TEST_F(UserConfigTest, ConcurrentFirstLoadsAgreeOnOneIdentifier) {
  constexpr int kProcesses = 6;
  int pipes[kProcesses][2];
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<bool> changed = false;
      fs::file_time_type mtime;
      std::string id;
      try {
        id = LoadUser({.read = true, .create = true}, mtime, std::nullopt,
                      changed)
                 .anonymous_id();
      } catch (...) {
        id = "error";
      }
      (void)!write(pipes[i][1], id.data(), id.size());
      _exit(0);
    }
    close(pipes[i][1]);
    children.push_back(pid);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kProcesses; ++i) {
    char buffer[64] = {};
    const ssize_t got = read(pipes[i][0], buffer, sizeof(buffer));
    ids.emplace_back(buffer, got > 0 ? got : 0);
    close(pipes[i][0]);
    int status = 0;
    waitpid(children[i], &status, 0);
  }
  const std::string on_disk = Load({.read = true}).anonymous_id();
  for (const std::string& id : ids) {
    EXPECT_EQ(id, on_disk);
  }
}

TEST(ValidateConfigVersionTest, Messages) {
  EXPECT_EQ(ValidateConfigVersion("0.1"), std::nullopt);
  EXPECT_EQ(ValidateConfigVersion(""),
            "missing config version, please add 'version: 0.1'");
  EXPECT_EQ(ValidateConfigVersion("0.2"),
            "config version '0.2' is not supported, please set to '0.1'");
}

}  // namespace
}  // namespace torvy::cli::config
