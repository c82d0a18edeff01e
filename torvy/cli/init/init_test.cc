#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/init/first_scan.h"
#include "torvy/cli/init/init_properties.h"
#include "torvy/cli/init/section_comments.h"
#include "torvy/cli/init/seed_config.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/upgrade/offer/builtin_actions.h"

namespace torvy::cli::init {
namespace {

namespace fs = std::filesystem;
using lint::proto::v1::LandingState;

constexpr char kLintComment[] =
    "# This is the section where you manage your linters. "
    "(https://docs.torvy.dev/check/configuration)";
constexpr char kRuntimesComment[] =
    "# Many linters and tools depend on runtimes - configure them here. "
    "(https://docs.torvy.dev/runtimes)";
constexpr char kPluginsComment[] =
    "# Torvy provides extensibility via plugins. "
    "(https://docs.torvy.dev/plugins)";

TEST(SectionCommentsTest, CommentsEachSectionThatIsThere) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cli:\n  version: 1.0.0\nplugins:\n  sources:\n    - id: torvy\n"
       "runtimes:\n  enabled:\n    - node@18.0.0\nlint:\n  enabled:\n"
       "    - shellcheck@0.9.0\n",
       std::string("cli:\n  version: 1.0.0\n") + kPluginsComment +
           "\nplugins:\n  sources:\n    - id: torvy\n" + kRuntimesComment +
           "\nruntimes:\n  enabled:\n    - node@18.0.0\n" + kLintComment +
           "\nlint:\n  enabled:\n    - shellcheck@0.9.0\n"},
      // No runtimes: only the other two.
      {"plugins:\n  sources:\n    - id: torvy\nlint:\n  enabled:\n"
       "    - black@1.0.0\n",
       std::string(kPluginsComment) +
           "\nplugins:\n  sources:\n    - id: torvy\n" + kLintComment +
           "\nlint:\n  enabled:\n    - black@1.0.0\n"},
      // Nothing to comment.
      {"cli:\n  version: 1.0.0\n", "cli:\n  version: 1.0.0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddSectionComments(c.text), c.expected) << c.text;
  }
}

TEST(SectionCommentsTest, InnerKeysOfTheSameNameAreLeftAlone) {
  const std::string text = "tools:\n  lint:\n    x: 1\n  plugins:\n    y: 2\n";
  EXPECT_EQ(AddSectionComments(text), text);
}

TEST(SeedConfigTest, HoldsVersionsAndTheDefaultPluginSource) {
  config::proto::v1::PluginConfig::Source source;
  source.set_id("torvy");
  source.set_uri("https://github.com/torvy-io/plugins");
  source.set_ref("v1.2.1");
  const config::proto::v1::TorvyConfig seed =
      BuildSeedConfig({.plugin_source = source});
  EXPECT_EQ(seed.version(), "0.1");
  EXPECT_EQ(seed.cli().version(), base::CliVersion().ToString());
  EXPECT_FALSE(seed.cli().has_sha256());
  ASSERT_EQ(seed.plugins().sources_size(), 1);
  EXPECT_EQ(seed.plugins().sources(0).ref(), "v1.2.1");
  EXPECT_EQ(seed.plugins().sources(0).uri(), source.uri());

  const std::string text = SeedConfigText(seed);
  EXPECT_TRUE(text.starts_with(
      "# This file controls the behavior of Torvy: https://docs.torvy.dev/cli\n"
      "# To learn more about the format of this file, see "
      "https://docs.torvy.dev/reference/torvy-yaml\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("ref: v1.2.1"), std::string::npos) << text;
}

TEST(SeedConfigTest, NoPluginSourceGivesNoPluginsSection) {
  const config::proto::v1::TorvyConfig seed = BuildSeedConfig({});
  EXPECT_FALSE(seed.has_plugins());
  EXPECT_EQ(SeedConfigText(seed).find("plugins"), std::string::npos);
}

TEST(SeedConfigTest, LockInTestAndDevelopmentBuildsWritesZeroDigests) {
  for (const base::ReleaseType release :
       {base::ReleaseType::kTest, base::ReleaseType::kDev}) {
    const config::proto::v1::TorvyConfig seed =
        BuildSeedConfig({.lock = true, .release = release});
    const std::string zeros(64, '0');
    const auto& sha = seed.cli().sha256();
    EXPECT_EQ(sha.darwin_arm64(), zeros);
    EXPECT_EQ(sha.darwin_x86_64(), zeros);
    EXPECT_EQ(sha.linux_x86_64(), zeros);
    EXPECT_EQ(sha.windows_x86_64(), zeros);
    EXPECT_EQ(sha.linux_arm64(), zeros);
    EXPECT_EQ(sha.mingw_x86_64(), "");
  }
}

class ReleaseDigestsTest : public testing::Test {
 protected:
  fs::path Write(const std::string& text) {
    const fs::path file = dir_ / "version";
    std::ofstream(file) << text;
    return file;
  }
  fs::path dir_ = fs::path(testing::TempDir()) / "release_digests";
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(ReleaseDigestsTest, ReleaseBuildsReadEveryPlatform) {
  const fs::path file = Write(
      "version: 1.2.3\nsha256:\n  linux_x86_64: a1\n  darwin_x86_64: b2\n"
      "  darwin_arm64: c3\n  windows_x86_64: d4\n  linux_arm64: e5\n"
      "  mingw_x86_64: f6\n");
  const config::proto::v1::TorvyConfig seed =
      BuildSeedConfig({.lock = true,
                       .release = base::ReleaseType::kProd,
                       .version_file = file});
  const auto& sha = seed.cli().sha256();
  EXPECT_EQ(sha.linux_x86_64(), "a1");
  EXPECT_EQ(sha.darwin_x86_64(), "b2");
  EXPECT_EQ(sha.darwin_arm64(), "c3");
  EXPECT_EQ(sha.windows_x86_64(), "d4");
  EXPECT_EQ(sha.linux_arm64(), "e5");
  EXPECT_EQ(sha.mingw_x86_64(), "f6");
}

TEST_F(ReleaseDigestsTest, BrokenVersionFilesAreRefused) {
  const std::vector<std::string> texts = {
      // One platform missing.
      "sha256:\n  linux_x86_64: a1\n  darwin_x86_64: b2\n  darwin_arm64: c3\n"
      "  windows_x86_64: d4\n  linux_arm64: e5\n",
      // Not a string.
      "sha256:\n  linux_x86_64: [a]\n  darwin_x86_64: b2\n  darwin_arm64: c3\n"
      "  windows_x86_64: d4\n  linux_arm64: e5\n  mingw_x86_64: f6\n",
      "sha256: [unclosed\n",
  };
  for (const std::string& text : texts) {
    const fs::path file = Write(text);
    EXPECT_THROW(BuildSeedConfig({.lock = true,
                                  .release = base::ReleaseType::kStaging,
                                  .version_file = file}),
                 ReleaseDigestsError)
        << text;
  }
  EXPECT_THROW(BuildSeedConfig({.lock = true,
                                .release = base::ReleaseType::kProd,
                                .version_file = dir_ / "missing"}),
               ReleaseDigestsError);
}

TEST_F(ReleaseDigestsTest, SeedFilesKeepTheUsersIgnoreLines) {
  const fs::path config = dir_ / "torvy.yaml";
  const fs::path gitignore = dir_ / ".gitignore";
  std::ofstream(config) << "hand: edited\n";
  std::ofstream(gitignore) << "mine\nout\n*logs\n";
  WriteSeedFiles(config, "version: 0.1\n", gitignore);
  std::ifstream config_in(config);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config_in), {}),
            "version: 0.1\n");
  std::ifstream ignore_in(gitignore);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ignore_in), {}),
            "mine\nout\n*logs\n*out\n*actions\n*notifications\n*tools\n"
            "plugins\nuser_torvy.yaml\nuser.yaml\ntmp\n");
}

TEST_F(ReleaseDigestsTest, AFileThatCannotBeWrittenIsNamed) {
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "torvy.yaml");
  try {
    WriteSeedFiles(blocked / "torvy.yaml", "x: 1\n", dir_ / ".gitignore");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((blocked / "torvy.yaml").string()),
              std::string::npos)
        << e.what();
  }
}

LandingState::FileIssue Issue(bool security, int fixes) {
  LandingState::FileIssue issue;
  issue.set_is_security(security);
  for (int i = 0; i < fixes; ++i) issue.add_autofix_options();
  return issue;
}

TEST(ScanCountsTest, CountsIssuesByKindAndFixes) {
  LandingState state;
  *state.add_issues() = Issue(false, 0);
  *state.add_issues() = Issue(false, 2);
  *state.add_issues() = Issue(true, 0);
  *state.add_issues() = Issue(true, 1);
  *state.add_issues() = Issue(true, 1);
  state.add_unformatted_files();
  state.add_task_failures();
  ScanCounts counts;
  CountLandingState(state, counts);
  CountLandingState(LandingState(), counts);
  EXPECT_EQ(counts.lint, 2);
  EXPECT_EQ(counts.autofixable, 1);
  EXPECT_EQ(counts.security, 3);
  EXPECT_EQ(counts.security_with_patch, 2);
  EXPECT_EQ(counts.unformatted, 1);
  EXPECT_EQ(counts.failures, 1);
  // A second state adds to the counts.
  CountLandingState(state, counts);
  EXPECT_EQ(counts.lint, 4);
  EXPECT_EQ(counts.unformatted, 2);
  EXPECT_EQ(counts.failures, 2);
}

std::string Strip(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

TEST(ScanSummaryTest, LinesByCountsAndMode) {
  struct Case {
    ScanCounts counts;
    bool show_all;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, true, {"Torvy found: ", "  ✔ no issues"}},
      {{}, false, {}},
      {{.lint = 1},
       true,
       {"Torvy found: ", "  ✖ 1 total lint issue", "  ✔ no unformatted files",
        "  ✔ no security issues"}},
      {{.lint = 1}, false, {"Torvy found: ", "  ✖ 1 total lint issue"}},
      {{.unformatted = 1, .lint = 12, .autofixable = 3},
       true,
       {"Torvy found: ", "  ✖ 12 total lint issues (3 autofixable)",
        "  ✖ 1 unformatted file", "  ✔ no security issues"}},
      {{.unformatted = 2},
       true,
       {"Torvy found: ", "  ✔ no issues", "  ✖ 2 unformatted files"}},
      {{.security = 1},
       true,
       {"Torvy found: ", "  ✔ no issues", "  ✖ 1 security issue"}},
      {{.security = 1234, .security_with_patch = 2},
       false,
       {"Torvy found: ", "  ✖ 1234 security issues (2 with patch available)"}},
      // What a failed linter would have found is unknown: no all-clear.
      {{.lint = 1, .failures = 68},
       true,
       {"Torvy found: ", "  ✖ 1 total lint issue", "  ✖ 68 linter failures"}},
      {{.failures = 1}, true, {"Torvy found: ", "  ✖ 1 linter failure"}},
      {{.failures = 2}, false, {"Torvy found: ", "  ✖ 2 linter failures"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines =
        BuildScanSummary(c.counts, c.show_all);
    std::vector<std::string> plain;
    for (const std::string& line : lines) {
      // Styled whatever the colour setting.
      EXPECT_TRUE(line.starts_with("\x1b[")) << line;
      plain.push_back(Strip(line));
    }
    EXPECT_EQ(plain, c.expected);
  }
}

TEST(ScanSummaryTest, LiveLinesOnlyOnceSomethingWasFound) {
  EXPECT_TRUE(LiveScanLines({}).empty());
  EXPECT_EQ(LiveScanLines({.lint = 1}).size(), 2u);
  EXPECT_EQ(LiveScanLines({.failures = 1}).size(), 2u);
  EXPECT_EQ(LiveScanLines({.unformatted = 1, .security = 1, .lint = 1}).size(),
            4u);
}

TEST(InitPropertiesTest, LintersFileTypesDurationAndAnswers) {
  UpgradeState state;
  UpgradeState::LinterUpgradeEntry black;
  black.linter.latest = "24.1.0";
  black.file_type_counts = {{"python", 3}};
  UpgradeState::LinterUpgradeEntry ruff;
  ruff.file_type_counts = {{"python", 7}, {"toml", 1}};
  state.check_enables = {{"ruff", ruff}, {"black", black}};
  const auto start = std::chrono::steady_clock::time_point();
  const auto end = start + std::chrono::microseconds(2500);
  OfferedActionsResult offered{
      .manage_hooks = true,
      .actions = {{"torvy-upgrade-available", false}, {"git-lfs", true}}};

  const analytics::PropertyMap properties =
      BuildInitProperties(state, start, end, &offered);
  const analytics::PropertyMap expected = {
      {"enabled_linter_black", std::string("24.1.0")},
      {"enabled_linter_ruff", std::string("<empty>")},
      // The first linter in name order keeps a shared file type.
      {"filetype_python", 3.0},
      {"filetype_toml", 1.0},
      {"command_duration_ms", std::string("2.500000")},
      {"prompt_git_hooks", true},
      {"prompt_action_torvy-upgrade-available_prompt", false},
      {"prompt_action_git-lfs_prompt", true},
  };
  EXPECT_EQ(properties, expected);

  const analytics::PropertyMap without =
      BuildInitProperties(UpgradeState(), start, end, nullptr);
  EXPECT_EQ(without, (analytics::PropertyMap{
                         {"command_duration_ms", std::string("2.500000")}}));
}

}  // namespace
}  // namespace torvy::cli::init
