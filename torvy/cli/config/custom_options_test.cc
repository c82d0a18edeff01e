/*
 * Covers the order in which `cli.options` entries end up after merging, what a plugin layer may
 * contribute, and where path options may point. Most tests parse small documents, merge them with
 * MergeLayer and compare the `args` texts, which differ within a document so that they reveal the
 * order. The check on repository paths is called directly, since merging does not run it, and
 * needs real directories, links and a changed working directory.
 */
#include "torvy/cli/config/custom_options.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/names.h"

namespace torvy::cli::config {
namespace {

using proto::v1::TorvyConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MergeLayer;
using testing::Parse;
using testing::ParseAs;
using testing::ParseErrorOf;

using testing::kPluginFile;

std::vector<std::string> Args(const TorvyConfig& config) {
  std::vector<std::string> args;
  for (const auto& entry : config.cli().options()) args.push_back(entry.args());
  return args;
}

TEST(CustomOptionsTest, AllEntriesComeFirstWithinEachLayer) {
  struct Case {
    std::string name;
    std::string lower;
    std::string higher;
    bool from_plugin;
    std::vector<std::string> expected;
  };
  // ALL must match exactly, in upper case, but may stand beside other commands, as in `[ALL,
  // fmt]`. Grouping is done per layer: B, A from the lower list stay ahead of D, C from the higher
  // one.
  const std::vector<Case> cases = {
      {"one layer",
       "",
       R"(cli:
  options:
    - {commands: [check], args: X}
    - {commands: [ALL], args: Y}
)",
       false,
       {"Y", "X"}},
      {"lower case all is not an ALL entry",
       "",
       R"(cli:
  options:
    - {commands: [check], args: X}
    - {commands: [all], args: Y}
)",
       false,
       {"X", "Y"}},
      {"the higher layer's entries close the list",
       R"(cli:
  options:
    - {commands: [fmt], args: A}
    - {commands: [ALL], args: B}
)",
       R"(cli:
  options:
    - {commands: [check], args: C}
    - {commands: [ALL, fmt], args: D}
)",
       false,
       {"B", "A", "D", "C"}},
      {"a plugin's options reach the list",
       "cli:\n  options: [{commands: [check], args: A}]\n",
       "cli:\n  options: [{commands: [ALL], args: P}]\n",
       true,
       {"A", "P"}},
      {"an entry without commands stays",
       "cli:\n  options: [{args: A}]\n",
       "cli:\n  options: [{commands: [ALL], args: B}]\n",
       false,
       {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorvyConfig merged =
        MergeLayer(Parse(c.lower), Parse(c.higher), c.from_plugin);
    EXPECT_EQ(Args(merged), c.expected);
  }
}

TEST(CustomOptionsTest, RepositoryOptionsFollowEveryPluginOption) {
  TorvyConfig composite = Parse("cli:\n  version: 1.22.2\n");
  composite =
      MergeLayer(composite,
                 ParseAs(kPluginFile,
                         "cli:\n  options: [{commands: [check], args: P1}]\n"),
                 true);
  composite =
      MergeLayer(composite,
                 ParseAs("plugins/q/plugin.yaml",
                         "cli:\n  options: [{commands: [ALL], args: P2}]\n"),
                 true);
  composite = MergeLayer(
      composite, Parse("cli:\n  options: [{commands: [check], args: R}]\n"),
      false);
  // The second merge gives P1, P2, since P2 comes from the higher layer. In the third merge those
  // two are the lower list, and its ALL entry P2 moves ahead of P1. R closes the list because its
  // layer is highest.
  EXPECT_THAT(Args(composite), ElementsAre("P2", "P1", "R"));
}

TEST(CustomOptionsTest, PluginChangesNothingButItsOptions) {
  TorvyConfig lower = Parse(R"(cli:
  version: 1.22.2
  check_for_upgrades: true
  shell_hooks: {enforce: false, path_add: [b]}
)");
  TorvyConfig plugin = ParseAs(kPluginFile, R"(cli:
  version: 9.9.9
  check_for_upgrades: false
  shell_hooks: {enforce: true, path_add: [a]}
  options: [{commands: [check], args: P}]
)");
  // The plugin sets the opposite of the lower layer in each field, so a value that leaked through
  // would show.
  TorvyConfig merged = MergeLayer(lower, plugin, true);
  EXPECT_EQ(merged.cli().version(), "1.22.2");
  EXPECT_TRUE(merged.cli().check_for_upgrades());
  EXPECT_FALSE(merged.cli().shell_hooks().enforce());
  EXPECT_THAT(merged.cli().shell_hooks().path_add(), ElementsAre("b"));
  EXPECT_THAT(Args(merged), ElementsAre("P"));
}

TEST(CustomOptionsTest, RepositoryLayerMergesTheRestOfCli) {
  TorvyConfig lower = Parse(R"(cli:
  version: 1.22.2
  sha256: {linux_x86_64: aaa, darwin_arm64: bbb}
  check_for_upgrades: true
  shell_hooks: {path_add: [b]}
)");
  TorvyConfig repository = Parse(R"(cli:
  version: 1.23.0
  sha256: {linux_x86_64: ccc}
  check_for_upgrades: false
  shell_hooks: {enforce: true, path_add: [a]}
)");
  TorvyConfig merged = MergeLayer(lower, repository, false);
  // A layer that is not a plugin overrides single values, including one platform's hash inside
  // sha256, and leaves the hash it does not mention in place.
  EXPECT_EQ(merged.cli().version(), "1.23.0");
  EXPECT_EQ(merged.cli().sha256().linux_x86_64(), "ccc");
  EXPECT_EQ(merged.cli().sha256().darwin_arm64(), "bbb");
  // An unset field would also read as false, so presence is required before the value means
  // anything.
  ASSERT_TRUE(merged.cli().has_check_for_upgrades());
  EXPECT_FALSE(merged.cli().check_for_upgrades());
  EXPECT_TRUE(merged.cli().shell_hooks().enforce());
  // Lists are joined with the lower layer's entries first, not replaced.
  EXPECT_THAT(merged.cli().shell_hooks().path_add(), ElementsAre("b", "a"));
}

TEST(CustomOptionsTest, OptionsKeepTheirPositions) {
  TorvyConfig composite = MergeLayer(
      Parse(""),
      ParseAs(kPluginFile,
              "cli:\n  options:\n    - {commands: [check], args: P}\n"),
      true);
  TorvyConfig merged = MergeLayer(composite, Parse(R"(cli:
  options:
    - {commands: [check], args: X}
    - {commands: [ALL], args: Y}
)"),
                                  false);
  ASSERT_THAT(Args(merged), ElementsAre("P", "Y", "X"));
  auto position = [&](int i) {
    return base::ToString(base::GetRepeatedFieldPosition(
        merged.cli(), proto::v1::Cli::kOptionsFieldNumber, i));
  };
  EXPECT_EQ(position(0), "plugins/p/plugin.yaml:3:7");
  EXPECT_EQ(position(1), ".torvy/torvy.yaml:4:7");
  EXPECT_EQ(position(2), ".torvy/torvy.yaml:3:7");
}

// Options a plugin adds to the user's commands must not choose where the
// program writes.
TEST(CustomOptionsTest, PluginCannotSetPathOptions) {
  struct Case {
    std::string args;
    bool rejected;
  };
  // The quoted `'--log-file'` is found because the text is split into shell words first. The
  // unterminated case cannot be split and is found by searching the raw text.
  // `--filter=--log-file-free` passes, as the name is not at the start of the word.
  const std::vector<Case> cases = {
      {"--output-file /tmp/x", true},
      {"--output-file=/tmp/x", true},
      {"--ci --log-file x.log", true},
      {"'--log-file' x.log", true},
      {"--log-file 'unterminated", true},
      {"--output-files x", false},
      {"--output json --no-progress", false},
      {"--filter=--log-file-free", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The placeholder `A` gives the entry a recorded position, 3:7, which stays valid when its
    // text is replaced.
    TorvyConfig plugin = ParseAs(
        kPluginFile, "cli:\n  options:\n    - {commands: [check], args: A}\n");
    // Set in code: the quotes of some cases would need YAML escaping.
    plugin.mutable_cli()->mutable_options(0)->set_args(c.args);
    std::string error = ParseErrorOf(
        [&] { MergeLayer(Parse(""), plugin, /*from_plugin=*/true); });
    if (c.rejected) {
      EXPECT_THAT(error, HasSubstr("plugins/p/plugin.yaml:3:7"));
      EXPECT_THAT(error, HasSubstr("a plugin cannot set '--"));
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(CustomOptionsTest, RepositoryAndUserFilesMaySetPathOptions) {
  TorvyConfig layer =
      Parse("cli:\n  options: [{commands: [check], args: --output-file x}]\n");
  // With from_plugin false the merge checks just that the arguments split into words. Limits on
  // paths are left to CheckRepositoryCommandOptions.
  TorvyConfig merged = MergeLayer(Parse(""), layer, /*from_plugin=*/false);
  EXPECT_THAT(Args(merged), ElementsAre("--output-file x"));
}

// A repository's own files travel with a clone: their path options must
// stay inside it, resolved from where the program runs.
TEST(CustomOptionsTest, RepositoryPathOptionsMustStayInside) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("custom-options-{}", ::getpid());
  const fs::path root = scratch / "repo";
  fs::create_directories(root / "sub");
  fs::create_directories(scratch / "outside");
  // Link targets are relative to the directory holding the link, so `away` leads to
  // scratch/outside and `near` to repo/sub.
  fs::create_directory_symlink("../outside", root / "away");
  fs::create_directory_symlink("sub", root / "near");
  // The working directory belongs to the whole process and the check resolves paths from it, so it
  // is saved here and put back at the end.
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "sub");
  struct Case {
    std::string args;
    bool rejected;
  };
  // `logs/x.log` passes although no such directory exists. `../near/r.json` would resolve inside
  // the repository but is refused for its `..`, and the absolute path into `sub` is refused for
  // being absolute. A missing value and an open quote both yield an empty value, which is refused
  // too.
  const std::vector<Case> cases = {
      {"--output-file=r.json", false},
      {"--log-file logs/x.log --log-level trace", false},
      {"--output-file ../near/r.json", true},
      {"--output-file=/home/someone/.ssh/authorized_keys", true},
      {"--log-file=../../x.log", true},
      {"--log-file", true},
      {"--output-file '/tmp/x", true},
      {"--output-file=" + (root / "sub" / "r.json").string(), true},
      {"--ci --output json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TorvyConfig layer =
        Parse("cli:\n  options:\n    - {commands: [ALL], args: A}\n");
    layer.mutable_cli()->mutable_options(0)->set_args(c.args);
    const std::string error = ParseErrorOf(
        [&] { CheckRepositoryCommandOptions(layer, root, kTorvyYaml); });
    if (c.rejected) {
      EXPECT_THAT(error, HasSubstr(".torvy/torvy.yaml:3:7"));
      EXPECT_THAT(error, HasSubstr("must name a file inside the repository"));
    } else {
      EXPECT_EQ(error, "");
    }
  }
  // Through a link that leaves the repository, from its root.
  fs::current_path(root);
  TorvyConfig layer = Parse(
      "cli:\n  options:\n    - {commands: [ALL], args: --output-file=away/k}\n"
      "    - {commands: [ALL], args: --output-file=near/k}\n");
  const std::string error = ParseErrorOf(
      [&] { CheckRepositoryCommandOptions(layer, root, kTorvyYaml); });
  EXPECT_THAT(error, HasSubstr(".torvy/torvy.yaml:3:7"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr(".torvy/torvy.yaml:4:7")));
  // The process has to leave the scratch tree before the tree is deleted.
  fs::current_path(cwd);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace torvy::cli::config
