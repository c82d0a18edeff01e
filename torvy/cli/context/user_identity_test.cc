/*
 * Exercises the identifier, the life of the user configuration in AppContext and the telemetry
 * fallback against real git repositories and files in scratch directories. The fixture points the
 * cache, HOME and libgit2's search paths into its scratch directory, so the identity found is the
 * one GitInit() writes into the repository. Tests build a context with Make(), which has not
 * loaded a user config yet, then change files or the environment between calls. Comparing the
 * returned shared_ptrs tells a reload (new pointer) from a held config (same pointer).
 */
#include "torvy/cli/context/user_identity.h"

#include <git2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteText;

// A default signature needs both a name and an address, so an empty `email` sets neither and
// leaves a repository without an identity. A failed ASSERT_EQ leaves only this helper, not the
// calling test.
void GitInit(const fs::path& dir, const std::string& email) {
  fs::create_directories(dir);
  std::string command = "git init -q " + dir.string();
  if (!email.empty()) {
    command += " && git -C " + dir.string() + " config user.email " + email +
               " && git -C " + dir.string() + " config user.name Dev";
  }
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(UuidFromNameTest, IsAStableVersion5Uuid) {
  // Independently computed: uuid5 of the name in the program's namespace.
  EXPECT_EQ(UuidFromName("dev@example.com"),
            "9674cd51-c9c8-5c89-a6a4-36b7ccf6aaf0");
  const std::string id = UuidFromName("someone@example.org");
  EXPECT_EQ(id, UuidFromName("someone@example.org"));
  EXPECT_NE(id, UuidFromName("someone@example.org "));
  EXPECT_EQ(config::ValidateAnonymousId(id), std::nullopt);
  // Index 14 is the first digit after the second dash (8 + 1 + 4 + 1) and holds the version. Index
  // 19 opens the fourth group, where the variant's top bits 10 leave 8, 9, a or b.
  EXPECT_EQ(id[14], '5');
  EXPECT_THAT(std::string(1, id[19]), ::testing::MatchesRegex("[89ab]"));
}

class UserIdentityTest : public ::testing::Test {
 protected:
  UserIdentityTest() {
    env_.Set("TORVY_CACHE", cache_.string());
    env_.Set("HOME", scratch_.path().string());  // no global git identity
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("TORVY_PLUGINS_CACHE", std::nullopt);
    // libgit2 found the user's own git configuration when it started.
    for (int level : kLevels) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, scratch_.path().c_str());
    }
  }
  // The search paths belong to the whole process, not to the fixture; a null path asks libgit2 for
  // its defaults again.
  ~UserIdentityTest() override {
    for (int level : kLevels) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, nullptr);
    }
  }

  static constexpr int kLevels[] = {
      GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL};

  std::unique_ptr<AppContext> Make() {
    // The repository's cache sits in "paths-cache", apart from TORVY_CACHE, so a test can move or
    // break the user configuration's cache without touching the prepared paths.
    auto paths = TryPreparePaths(repo_, scratch_.path() / "paths-cache");
    EXPECT_NE(paths, nullptr);
    return std::make_unique<AppContext>(std::move(paths), RunMode::kClient,
                                        RepoKind::kGit);
  }

  // Declared before repo_ and cache_, which are built from its path: members are initialised in
  // declaration order.
  ScratchDir scratch_;
  EnvOverride env_;
  const fs::path repo_ = scratch_.path() / "repo";
  const fs::path cache_ = scratch_.path() / "cache";
};

TEST_F(UserIdentityTest, FirstUseCreatesUserYamlWithTheGitDerivedId) {
  GitInit(repo_, "dev@example.com");
  auto context = Make();
  auto config = context->GetUserConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->version(), "0.1");
  EXPECT_EQ(config->anonymous_id(), UuidFromName("dev@example.com"));
  EXPECT_TRUE(fs::exists(cache_ / "user.yaml"));
  EXPECT_TRUE(context->user_config_created.exchange(false));
  EXPECT_EQ(context->AnonymousUserId(), config->anonymous_id());

  // Another machine (another cache), same address: same identifier.
  env_.Set("TORVY_CACHE", (scratch_.path() / "other-cache").string());
  auto other = Make();
  EXPECT_EQ(other->GetUserConfig()->anonymous_id(), config->anonymous_id());
}

TEST_F(UserIdentityTest, WithoutGitIdentityTheIdIsRandom) {
  struct {
    const char* name;
    bool repository;
  } cases[] = {{"outside git", false}, {"no e-mail", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a cache of its own: a user.yaml left by the case before would already hold
    // an identifier.
    ScratchDir cache;
    env_.Set("TORVY_CACHE", cache.path().string());
    fs::remove_all(repo_);
    if (c.repository) {
      GitInit(repo_, "");
    } else {
      fs::create_directories(repo_);
    }
    auto context = Make();
    base::LogCapture log;
    const std::string id = context->GetUserConfig()->anonymous_id();
    EXPECT_THAT(
        log.text(),
        HasSubstr("Failed to retrieve git information, using fallback"));
    EXPECT_EQ(config::ValidateAnonymousId(id), std::nullopt);
    // Version digit 4 marks a random UUID; one derived from an address has 5 here.
    EXPECT_EQ(id[14], '4');
  }
}

TEST_F(UserIdentityTest, DeletedFileIsNotMadeAgain) {
  GitInit(repo_, "dev@example.com");
  auto context = Make();
  auto first = context->GetUserConfig();
  fs::remove(cache_ / "user.yaml");
  // The same pointer comes back because last_write_time() fails on the missing file, and
  // GetUserConfig() then returns the held config without loading.
  EXPECT_EQ(context->GetUserConfig(), first);
  EXPECT_FALSE(fs::exists(cache_ / "user.yaml"));
}

TEST_F(UserIdentityTest, UpdateIsHeldAndSaveIsReadBack) {
  GitInit(repo_, "dev@example.com");
  auto context = Make();
  auto first = context->GetUserConfig();
  EXPECT_EQ(context->UserTorvyId(), std::nullopt);
  context->UpdateUserConfig([](config::UserConfig& config) {
    config.mutable_torvy_user()->mutable_id()->set_value("user-1");
  });
  auto updated = context->GetUserConfig();
  EXPECT_NE(updated, first);
  EXPECT_EQ(updated->torvy_user().id().value(), "user-1");
  EXPECT_EQ(first->torvy_user().id().value(), "");  // never changed in place
  EXPECT_EQ(context->GetUserConfig(), updated);     // not read from disk
  EXPECT_EQ(context->UserTorvyId(), "user-1");

  context->SaveUserConfig();
  auto reread = context->GetUserConfig();
  // Saving changes the file's time but not the stored one, so the next call loads a new object
  // with the same content.
  EXPECT_NE(reread, updated);
  EXPECT_EQ(reread->torvy_user().id().value(), "user-1");

  // A change by another process is picked up.
  context->UpdateUserConfig([](config::UserConfig& config) {
    config.mutable_torvy_user()->mutable_id()->set_value("user-2");
  });
  context->SaveUserConfig();
  EXPECT_EQ(context->UserTorvyId(), "user-2");
  // An empty std::function throws when it is called, which is before the changed copy would be
  // published.
  EXPECT_THROW(context->UpdateUserConfig(nullptr), std::bad_function_call);
}

TEST_F(UserIdentityTest, EmptyAnonymousIdIsAContractFailure) {
  GitInit(repo_, "dev@example.com");
  auto context = Make();
  // UpdateUserConfig() throws std::logic_error until a config is loaded, hence this call with its
  // result dropped. The cleared id is then seen because the file's time has not changed and
  // nothing is read back.
  context->GetUserConfig();
  context->UpdateUserConfig(
      [](config::UserConfig& config) { config.clear_anonymous_id(); });
  EXPECT_THROW(context->AnonymousUserId(), base::GslException);
}

TEST_F(UserIdentityTest, NoUserConfigAtAll) {
  WriteText(scratch_.path() / "file", "x");
  fs::create_directories(repo_);
  auto context = Make();
  // The cache path runs through the regular file "file", so no directory can exist there and the
  // first load fails. It is set after Make(), whose own cache lies elsewhere.
  env_.Set("TORVY_CACHE", (scratch_.path() / "file" / "cache").string());
  base::LogCapture log;
  EXPECT_EQ(context->TryGetUserConfig(), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("TryGetUserConfig failed"));
  const std::string id = context->AnonymousUserId();
  EXPECT_EQ(config::ValidateAnonymousId(id), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("return an autogenerated id '" + id));
  EXPECT_EQ(context->UserTorvyId(), std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("No user config, returning null torvy ID"));
  // The failed loads left user_config null, so this call attempts a first load again and throws;
  // there is no held config to fall back on.
  EXPECT_ANY_THROW(context->GetUserConfig());
}

TEST_F(UserIdentityTest, TelemetryFromTheRepositoryConfiguration) {
  fs::create_directories(repo_);
  // This text holds no "level: off" for the file look to find, so false here comes from the loaded
  // configuration.
  WriteText(repo_ / ".torvy" / "torvy.yaml", "version: 0.1\ntelemetry: off\n");
  EXPECT_FALSE(Make()->IsTelemetryEnabled());
  WriteText(repo_ / ".torvy" / "torvy.yaml", "version: 0.1\n");
  EXPECT_TRUE(Make()->IsTelemetryEnabled());
}

// In "broken but says off" the unclosed "[" makes YAML parsing fail, and the text look finds
// "level: off" with no "#" before it. With "# note" first, the pattern cannot match even one
// character, so the next file is asked, and with no next file the result is nothing.
TEST(TelemetryEnabledByRepoFilesTest, FirstFileThatTellsDecides) {
  struct Case {
    const char* name;
    const char* user;        // "user.yaml"; null: absent
    const char* user_torvy;  // "user_torvy.yaml"
    std::optional<bool> expected;
  } cases[] = {
      {"nothing", nullptr, nullptr, std::nullopt},
      {"off", "telemetry:\n  level: off\n", "telemetry: {level: all}\n", false},
      {"other level wins over later files", "telemetry:\n  level: all\n",
       "telemetry: {level: off}\n", true},
      {"no level: next file", "api: {}\n", "telemetry: {level: off}\n", false},
      {"broken but says off", "a: [\n  level: off\n", nullptr, false},
      {"broken, comment first: next file", "# note\na: [\n  level: off\n",
       nullptr, std::nullopt},
      {"broken, comment first, next says off", "# c\na: [\n  level: off\n",
       "telemetry: {level: off}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.user) WriteText(dir.path() / "user.yaml", c.user);
    if (c.user_torvy) WriteText(dir.path() / "user_torvy.yaml", c.user_torvy);
    EXPECT_EQ(TelemetryEnabledByRepoFiles(dir.path()), c.expected);
  }
}

// One context serves all three steps: while the configuration does not load, each call looks at
// the files again. The broken torvy.yaml changes nothing, since user.yaml is asked first and
// already says off.
TEST_F(UserIdentityTest, TelemetryFromRepoFilesWhenTheConfigDoesNotLoad) {
  fs::create_directories(repo_);
  auto context = Make();
  EXPECT_TRUE(context->IsTelemetryEnabled());  // nothing tells
  WriteText(repo_ / ".torvy" / "user.yaml", "telemetry:\n  level: off\n");
  EXPECT_FALSE(context->IsTelemetryEnabled());
  WriteText(repo_ / ".torvy" / "torvy.yaml", "version: 0.1\nlint: [\n");
  EXPECT_FALSE(context->IsTelemetryEnabled());
}

}  // namespace
}  // namespace torvy::cli::context
