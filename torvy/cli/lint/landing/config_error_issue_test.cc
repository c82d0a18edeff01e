/*
 * Checks the issues made from configuration errors in two ways. Some tests write real files into a
 * temporary repository, load them and convert the errors of the exception thrown; the last builds
 * errors by hand for positions that a load inside the repository does not produce. A shared helper
 * verifies the fields that are the same for all of them.
 */
#include "torvy/cli/lint/landing/config_error_issue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The issues of the configuration of a repository whose .torvy holds
// `files`, as the landing state lists them.
std::vector<LandingState::FileIssue> IssuesOf(
    const std::vector<std::pair<std::string, std::string>>& files) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("config-error-test");
  // Points the cache into the test's own directory, so files in the user's real cache play no part
  // in the load.
  test_support::ScopedEnv cache("TORVY_CACHE", (dir.path() / "cache").c_str());
  test_support::ScopedEnv plugins_cache("TORVY_PLUGINS_CACHE", nullptr);
  config::Paths paths;
  paths.repo_root = dir.path() / "repo";
  paths.settings_dir = paths.repo_root / ".torvy";
  fs::create_directories(paths.settings_dir);
  for (const auto& [name, text] : files) {
    std::ofstream(paths.settings_dir / name) << text;
  }
  std::vector<LandingState::FileIssue> issues;
  try {
    // One exception carries all errors of the load. A configuration that loads without one gives
    // an empty list.
    config::ConfigManager::LoadTorvy(paths, nullptr, nullptr);
  } catch (const base::YamlParseException& e) {
    for (const base::YamlError& error : e.errors()) {
      issues.push_back(MakeConfigErrorIssue(error));
    }
  }
  return issues;
}

// Besides the fixed linter, code and level, this pins that every field the conversion does not set
// keeps its default.
void ExpectConfigIssue(const LandingState::FileIssue& issue) {
  EXPECT_EQ(issue.linter, "torvy");
  EXPECT_EQ(issue.code, "config-error");
  EXPECT_EQ(issue.level, Level::kHigh);
  EXPECT_EQ(issue.target_path, issue.file);
  EXPECT_EQ(issue.detail_path, fs::path());
  EXPECT_EQ(issue.issue_url, "");
  EXPECT_EQ(issue.target_type, "");
  EXPECT_EQ(issue.issue_class, IssueClass::kUnspecified);
  EXPECT_FALSE(issue.below_threshold);
  EXPECT_FALSE(issue.is_security);
  EXPECT_TRUE(issue.ranges.empty() && issue.autofix_options.empty());
}

TEST(ConfigErrorIssueTest, BrokenRepositoryFileGivesOneIssuePerError) {
  std::vector<LandingState::FileIssue> issues = IssuesOf(
      {{"torvy.yaml",
        "version: 0.1\nlint:\n  enabled:\n    - 7\n  bogus: 1\n  other: 2\n"}});
  // Stops the test here if there are fewer, because the index size() - 2 below would wrap around.
  ASSERT_GE(issues.size(), 2u);
  for (const LandingState::FileIssue& issue : issues) {
    SCOPED_TRACE(issue.message);
    ExpectConfigIssue(issue);
    EXPECT_EQ(issue.file, base::RelativePath(".torvy/torvy.yaml"));
    EXPECT_GT(issue.line, 0u);
    EXPECT_GT(issue.column, 0u);
  }
  // In the order of the errors: by position.
  EXPECT_EQ(issues[issues.size() - 2].line, 5u);
  // "bogus" is on the fifth line behind two spaces, hence column 3. Counting from the back leaves
  // open how many errors the entry 7 gives before it.
  EXPECT_EQ(issues[issues.size() - 2].column, 3u);
  EXPECT_EQ(issues.back().line, 6u);
  EXPECT_NE(issues.back().message.find("other"), std::string::npos);
}

TEST(ConfigErrorIssueTest, BrokenSyntaxAndUserFile) {
  std::vector<LandingState::FileIssue> syntax =
      IssuesOf({{"torvy.yaml", "version: 0.1\nlint: [\n"}});
  // The unclosed bracket breaks the syntax itself, so there is one error for the file and no list
  // of unknown keys.
  ASSERT_EQ(syntax.size(), 1u);
  ExpectConfigIssue(syntax[0]);
  EXPECT_EQ(syntax[0].file, base::RelativePath(".torvy/torvy.yaml"));
  EXPECT_GT(syntax[0].line, 1u);

  std::vector<LandingState::FileIssue> user =
      IssuesOf({{"torvy.yaml", "version: 0.1\n"},
                {"user_torvy.yaml", "version: 0.1\nlint:\n  nope: 1\n"}});
  ASSERT_EQ(user.size(), 1u);
  ExpectConfigIssue(user[0]);
  // The user file lies in the repository's settings directory here, so it keeps its own path and
  // position.
  EXPECT_EQ(user[0].file, base::RelativePath(".torvy/user_torvy.yaml"));
  EXPECT_EQ(user[0].line, 3u);
  EXPECT_EQ(user[0].column, 3u);
}

TEST(ConfigErrorIssueTest, ErrorsOutsideTheRepositoryGoOnTheRoot) {
  struct Case {
    base::YamlPosition position;
    std::string file;
    uint64_t line;
    uint64_t column;
    std::string message;
  } cases[] = {
      {{".torvy/torvy.yaml", 12, 3}, ".torvy/torvy.yaml", 12, 3, "bad"},
      {{"/outside/the/repository/user.yaml", 4, 2},
       ".",
       0,
       0,
       "/outside/the/repository/user.yaml:4:2: bad"},
      {{"../plugins/p/plugin.yaml", 7, 1},
       ".",
       0,
       0,
       "../plugins/p/plugin.yaml:7:1: bad"},
      {{".torvy/torvy.yaml", -1, -1}, ".torvy/torvy.yaml", 0, 0, "bad"},
      {base::YamlPosition::Error("no mark"), ".", 0, 0, "bad"},
  };
  // The cases cover an absolute path, a path that climbs out, a negative position and an error in
  // place of a position. The first two keep "file:line:column: " in the message; the last has no
  // position to show, so "bad" stands alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LandingState::FileIssue issue =
        MakeConfigErrorIssue(base::YamlError(c.position, "bad"));
    ExpectConfigIssue(issue);
    EXPECT_EQ(issue.file, base::RelativePath(c.file));
    EXPECT_EQ(issue.line, c.line);
    EXPECT_EQ(issue.column, c.column);
    EXPECT_EQ(issue.message, c.message);
  }
}

}  // namespace
}  // namespace torvy::cli::lint
