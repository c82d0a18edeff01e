// The edits that make implied configuration explicit, on commented texts:
// only the touched list changes, every comment and other line stays.
#include "torvy/cli/upgrade/client/explicit_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"

namespace torvy::cli {
namespace {

using Source = config::proto::v1::PluginConfig::Source;

// Each case compares the complete text, so a lost comment, a moved line or a changed indent fails
// it, not just a missing entry.
TEST(AddEnabledEntriesTest, AddsToTheListAndKeepsComments) {
  const struct {
    std::string name;
    std::string section;
    std::string text;
    std::vector<std::string> entries;
    std::optional<std::string> expect;
  } specs[] = {
      {"no entries leave the text as it is",
       "tools",
       "# top\ntools:\n  enabled:\n    - gh@2.0.0 # pinned by hand\n",
       {},
       "# top\ntools:\n  enabled:\n    - gh@2.0.0 # pinned by hand\n"},
      // Where new entries go is the YAML editor's rule: first.
      {"added beside the existing entries",
       "tools",
       "# top\ntools:\n  # the tools we use\n  enabled:\n    - gh@2.0.0 # "
       "pinned by hand\nlint:\n  enabled: []  # none yet\n",
       {"jq@1.7.1"},
       "# top\ntools:\n  # the tools we use\n  enabled:\n    - jq@1.7.1\n    - "
       "gh@2.0.0 # pinned by hand\nlint:\n  enabled: []  # none yet\n"},
      {"a missing section is created",
       "runtimes",
       "# only a comment\nlint:\n  enabled:\n    - eslint@8.0.0\n",
       {"go@1.21.0", "node@20.1.0"},
       "# only a comment\nlint:\n  enabled:\n    - "
       "eslint@8.0.0\nruntimes:\n  enabled:\n    - go@1.21.0\n    - "
       "node@20.1.0\n"},
  };
  for (const auto& spec : specs) {
    // Adds the name of the case to a failure message, which would otherwise show only the texts.
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(AddEnabledEntries(spec.text, spec.section, spec.entries),
              spec.expect);
  }
}

// Serves both as the source to be written and as an entry of a configuration. The implicit flag is
// left unset and so reads as false, which makes this a declared source unless a test sets the
// flag.
Source DefaultSource() {
  Source source;
  source.set_id("torvy");
  source.set_uri("https://github.com/torvy-io/plugins");
  source.set_ref("v1.4.0");
  return source;
}

TEST(PluginSourceEditTest, AddsTheSourceOnlyWhenMissing) {
  const std::string text =
      "version: 0.1\n# our plugins\nplugins:\n  sources:\n    # a fork\n    - "
      "id: mine\n      local: plugins/mine\n";
  // The two reasons to change nothing are tried one at a time: a source that is already declared,
  // then no source at all.
  EXPECT_EQ(PluginSourceEdit(text, /*declared=*/true, DefaultSource()), text);
  EXPECT_EQ(PluginSourceEdit(text, /*declared=*/false, std::nullopt), text);

  const std::optional<std::string> added =
      PluginSourceEdit(text, /*declared=*/false, DefaultSource());
  // Has to stop the test on failure, since the lines below dereference `added`.
  ASSERT_TRUE(added);
  // Looks for fragments rather than the whole text, so the test holds whatever order the fields
  // are emitted in and wherever the new item lands in the list.
  EXPECT_NE(added->find("# our plugins\n"), std::string::npos) << *added;
  EXPECT_NE(added->find("    # a fork\n"), std::string::npos) << *added;
  EXPECT_NE(added->find("id: mine"), std::string::npos) << *added;
  EXPECT_NE(added->find("id: torvy"), std::string::npos) << *added;
  EXPECT_NE(added->find("uri: https://github.com/torvy-io/plugins"),
            std::string::npos)
      << *added;
  EXPECT_NE(added->find("ref: v1.4.0"), std::string::npos) << *added;
}

TEST(DeclaresPluginSourceTest, ImplicitSourcesDoNotCount) {
  config::proto::v1::TorvyConfig config;
  Source* implicit = config.mutable_plugins()->add_sources();
  *implicit = DefaultSource();
  // Must follow the assignment above, which replaces the whole message and would clear the flag
  // again.
  implicit->set_implicit(true);
  EXPECT_FALSE(DeclaresPluginSource(config, "torvy"));
  *config.mutable_plugins()->add_sources() = DefaultSource();
  // Both entries now have the id "torvy" and the implicit one comes first, so this passes only if
  // the search goes on past it.
  EXPECT_TRUE(DeclaresPluginSource(config, "torvy"));
  EXPECT_FALSE(DeclaresPluginSource(config, "other"));
}

// Of the four definitions only "zeta" and "alpha" have the dependency status. "zeta" stays in
// front, which shows that the result is not sorted by name, and "alpha" is kept although its
// version is empty.
TEST(FindImplicitDependencyToolsTest, OnlyDependenciesInDefinitionOrder) {
  config::proto::v1::TorvyConfig config;
  const struct {
    const char* name;
    const char* version;
    tools::proto::v1::EnabledStatus status;
  } tools[] = {
      {"zeta", "1.0.0", tools::proto::v1::ENABLED_STATUS_IMPLICIT_DEPENDENCY},
      {"main", "2.0.0", tools::proto::v1::ENABLED_STATUS_IMPLICIT_MAIN},
      {"plain", "3.0.0", tools::proto::v1::ENABLED_STATUS_EXPLICIT},
      {"alpha", "", tools::proto::v1::ENABLED_STATUS_IMPLICIT_DEPENDENCY},
  };
  for (const auto& tool : tools) {
    auto* definition = config.mutable_tools()->add_definitions();
    definition->set_name(tool.name);
    definition->set_known_good_version(tool.version);
    definition->set_enabled_status(tool.status);
  }
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"zeta", "1.0.0"}, {"alpha", ""}};
  EXPECT_EQ(FindImplicitDependencyTools(config), expect);
}

}  // namespace
}  // namespace torvy::cli

namespace torvy::cli {
namespace {

// A linter that runs in the python runtime and needs the tool "helper";
// neither is listed, so both are enabled only by implication.
constexpr char kImplied[] = R"(version: 0.1
# Settings of the team.
downloads:
  - name: nowhere
    downloads:
      - url: http://127.0.0.1:1/thing-${version}.tar.gz
runtimes:
  definitions:
    - {type: python, download: nowhere, known_good_version: 3.11.0, system_version: allowed}
tools:
  definitions:
    - {name: helper, download: nowhere, known_good_version: 0.9.0, shims: [helper]}
    - {name: spare, download: nowhere, known_good_version: 2.0.0, shims: [spare]}
  # the tools we chose
  enabled:
    - spare@2.0.0 # by hand
lint:
  definitions:
    - name: pyup
      files: [python]
      runtime: python
      package: pyup
      known_good_version: 1.0.0
      tools: [helper]
      commands: [{name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}]
  enabled:
    - pyup@1.0.0 # ours
)";

// Gives each test a repository of its own in a scratch directory, with kImplied as its torvy.yaml,
// and a context opened on it. The constructor sets the environment and writes the file before it
// creates the context, so the context starts from both.
class ExplicitConfigTest : public ::testing::Test {
 protected:
  ExplicitConfigTest() {
    // Cache and home both point into the scratch directory, which keeps the tests away from the
    // directories of the user who runs them.
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("HOME", (scratch_.path() / "home").string());
    env_.Set("TORVY_TELEMETRY", "OFF");
    std::filesystem::create_directories(repo_ / ".torvy");
    Write(repo_ / ".torvy" / "torvy.yaml", kImplied);
    context_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
  }

  static void Write(const std::filesystem::path& file,
                    const std::string& text) {
    // Creates the parent for files such as `configs/shared.yaml`; a directory that already exists
    // is no error.
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // anything reads it back.
    std::ofstream(file) << text;
  }
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file);
    // A file that cannot be opened reads as an empty string, so it shows up as a failed comparison
    // in the test.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Config() const { return Read(repo_ / ".torvy" / "torvy.yaml"); }

  // Declared first because the initializer of `repo_` uses it. Members are destroyed in reverse
  // order, so the context is gone before the environment is restored and the directory is removed.
  base::AutoDeleteDir scratch_ = base::AutoDeleteDir::Create("explicit");
  context::testing::EnvOverride env_;
  std::filesystem::path repo_ = scratch_.path() / "repo";
  std::unique_ptr<context::AppContext> context_;
};

// pyup is enabled and names "helper" among its tools, which makes "helper" a dependency that no
// list mentions. "spare" is already listed by hand and must not be recorded.
TEST_F(ExplicitConfigTest, ToolDependenciesAreListedOnceAndRecorded) {
  upgrade::proto::v1::UpgradeResult result;
  ASSERT_TRUE(MakeToolDependenciesExplicit(*context_, result, std::nullopt));
  std::string expect = kImplied;
  // Replacing zero characters is an insertion: the expected file is kImplied with one line added
  // in front of the "spare" entry, and everything else must match exactly.
  expect.replace(expect.find("    - spare@2.0.0 # by hand\n"), 0,
                 "    - helper@0.9.0\n");
  EXPECT_EQ(Config(), expect);
  ASSERT_EQ(result.upgrades().tool_enables_size(), 1);
  EXPECT_EQ(result.upgrades().tool_enables(0).tool().name(), "helper");
  EXPECT_EQ(result.upgrades().tool_enables(0).tool().latest(), "0.9.0");

  // Now explicit: nothing more to list, the file keeps its text.
  upgrade::proto::v1::UpgradeResult again;
  // Uses the same context as the first run, so it also shows that the configuration is seen as
  // edited. The call still returns true, because unchanged text counts as a successful edit.
  ASSERT_TRUE(MakeToolDependenciesExplicit(*context_, again, std::nullopt));
  EXPECT_EQ(Config(), expect);
  EXPECT_EQ(again.upgrades().tool_enables_size(), 0);
}

TEST_F(ExplicitConfigTest, RuntimesGoIntoTheApplyToFile) {
  const std::string other = "# shared with the other team\nlint: {}\n";
  Write(repo_ / "configs" / "shared.yaml", other);
  ASSERT_TRUE(MakeRuntimesExplicit(
      *context_, std::filesystem::path("configs") / "shared.yaml"));
  // With a target file given, the main configuration must stay exactly as it was.
  EXPECT_EQ(Config(), kImplied);
  const std::string written = Read(repo_ / "configs" / "shared.yaml");
  // The old text has no runtimes section, so the new one has to come after all of it.
  EXPECT_TRUE(written.starts_with(other)) << written;
  // The search stops at the "@", so the check does not depend on which version is chosen for
  // python.
  EXPECT_NE(written.find("runtimes:\n  enabled:\n    - python@"),
            std::string::npos)
      << written;

  // torvy.yaml does not refer to `configs/shared.yaml`, so python is still only implied in the
  // merged configuration and this call has something to add.
  ASSERT_TRUE(MakeRuntimesExplicit(*context_, std::nullopt));
  const std::string config = Config();
  EXPECT_NE(config.find("# Settings of the team.\n"), std::string::npos);
  EXPECT_NE(config.find("    - pyup@1.0.0 # ours\n"), std::string::npos);
  // The runtimes section already holds definitions here; the match requires the new `enabled` key
  // to come directly after the section's name, ahead of them.
  EXPECT_NE(config.find("runtimes:\n  enabled:\n    - python@"),
            std::string::npos)
      << config;
  // Listed now: a second run has nothing to add.
  ASSERT_TRUE(MakeRuntimesExplicit(*context_, std::nullopt));
  EXPECT_EQ(Config(), config);
}

}  // namespace
}  // namespace torvy::cli
