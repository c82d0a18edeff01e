/*
 * Pins down the text that the edits produce, often by comparing whole documents, so that a stray
 * change to a comment, a quote or a neighbouring entry shows up. The first tests drive the two
 * single-entry replacements. The later ones give the Apply functions a filled `requested` state
 * and an empty `applied` state, then check the latter against what really moved. The tests of
 * runtime enabling also need a configuration message, which Merged builds from a YAML constant.
 * Each test builds its own states, so their order does not matter.
 */
#include "torvy/cli/upgrade/service/apply_components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/lint_validator.h"

namespace torvy::cli {
namespace {

using Entry = UpgradeState::UpgradeEntry;
using ::testing::Optional;

// Each row asks for eslint in `lint` to move from `current` to 8.1.0, and std::nullopt means that
// no entry could be rewritten. In the first row the `tools` entry has the same name and version
// and stays, because only the given section is searched.
TEST(ReplaceEnabledVersion, RewritesOnlyTheWholeEntryOfThatNameAndVersion) {
  struct Case {
    const char* label;
    std::string text;
    const char* current;
    std::optional<std::string> expected;
  } cases[] = {
      {"look-alikes, a pre-release and comments stay",
       "# eslint@8.0.0 is what we run\n"
       "lint:\n"
       "  enabled:\n"
       "    # typescript-eslint@8.0.0 stays\n"
       "    - typescript-eslint@8.0.0\n"
       "    - eslint@8.0.0-beta\n"
       "    - eslint@8.0.0 # eslint@8.0.0 pinned by the team\n"
       "tools:\n"
       "  enabled:\n"
       "    - eslint@8.0.0\n",
       "8.0.0",
       "# eslint@8.0.0 is what we run\n"
       "lint:\n"
       "  enabled:\n"
       "    # typescript-eslint@8.0.0 stays\n"
       "    - typescript-eslint@8.0.0\n"
       "    - eslint@8.0.0-beta\n"
       "    - eslint@8.1.0 # eslint@8.0.0 pinned by the team\n"
       "tools:\n"
       "  enabled:\n"
       "    - eslint@8.0.0\n"},
      {"the pre-release itself",
       "lint:\n  enabled:\n    - eslint@8.0.0\n    - eslint@8.0.0-beta\n",
       "8.0.0-beta",
       "lint:\n  enabled:\n    - eslint@8.0.0\n    - eslint@8.1.0\n"},
      {"a held entry keeps its mark",
       "lint:\n  enabled:\n    - eslint@8.0.0!  # held\n", "8.0.0",
       "lint:\n  enabled:\n    - eslint@8.1.0!  # held\n"},
      {"flow list with quotes",
       "lint:\n  enabled: [typescript-eslint@8.0.0, \"eslint@8.0.0\"] # both\n",
       "8.0.0",
       "lint:\n  enabled: [typescript-eslint@8.0.0, \"eslint@8.1.0\"] # "
       "both\n"},
      {"single quotes", "lint:\n  enabled:\n    - 'eslint@8.0.0'\n", "8.0.0",
       "lint:\n  enabled:\n    - 'eslint@8.1.0'\n"},
      {"shorthand map entry",
       "lint:\n  enabled:\n    - eslint@8.0.0:\n        packages: [a@1]\n",
       "8.0.0",
       "lint:\n  enabled:\n    - eslint@8.1.0:\n        packages: [a@1]\n"},
      {"long form map entry",
       "lint:\n  enabled:\n    - name: eslint@8.0.0\n      packages: [a@1]\n",
       "8.0.0",
       "lint:\n  enabled:\n    - name: eslint@8.1.0\n      packages: [a@1]\n"},
      {"another version only",
       "lint:\n  enabled:\n    - eslint@8.0.0-beta\n    - eslint@7.0.0\n",
       "8.0.0", std::nullopt},
      {"only outside the enabled list",
       "lint:\n  disabled: [eslint]\nactions:\n  enabled: [eslint@8.0.0]\n",
       "8.0.0", std::nullopt},
      {"escaped text is not rewritten",
       "lint:\n  enabled:\n    - \"eslint\\x408.0.0\"\n", "8.0.0",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing the optional itself covers both outcomes: a differing text and an unexpected
    // presence or absence of one fail alike.
    EXPECT_EQ(
        ReplaceEnabledVersion(c.text, "lint", "eslint", c.current, "8.1.0"),
        c.expected);
  }
}

TEST(ReplaceEnabledVersion, RefusesVersionsThatAreNotPlainWords) {
  const std::string text = "lint:\n  enabled:\n    - eslint@8.0.0\n";
  for (const char* latest :
       {"8.1.0\n    - evil@1", "8.1.0 # x", "", "a:b", "8.1.0'", "{x}"}) {
    SCOPED_TRACE(latest);
    EXPECT_THROW(ReplaceEnabledVersion(text, "lint", "eslint", "8.0.0", latest),
                 std::runtime_error);
  }
  // A range is still a plain word: ">" follows "eslint@" and does not start the scalar, so YAML
  // gives it no special meaning and no quotes are needed.
  EXPECT_THAT(ReplaceEnabledVersion(text, "lint", "eslint", "8.0.0", ">=9"),
              Optional(std::string("lint:\n  enabled:\n    - eslint@>=9\n")));
}

TEST(ReplacePackageVersion, RewritesThePackageOfTheOwnersEntryOnly) {
  const std::string text =
      "lint:\n"
      "  enabled:\n"
      "    - other@1.0.0:\n"
      "        packages: [plugin@1.0.0]\n"
      "    - eslint@8.0.0:\n"
      "        packages:\n"
      "          - plugin@1.0.0-rc.1\n"
      "          - plugin@1.0.0 # the one\n";
  EXPECT_THAT(ReplacePackageVersion(text, "lint", "eslint", "8.0.0", "plugin",
                                    "1.0.0", "1.2.0"),
              Optional(std::string("lint:\n"
                                   "  enabled:\n"
                                   "    - other@1.0.0:\n"
                                   "        packages: [plugin@1.0.0]\n"
                                   "    - eslint@8.0.0:\n"
                                   "        packages:\n"
                                   "          - plugin@1.0.0-rc.1\n"
                                   "          - plugin@1.2.0 # the one\n")));
  // Any version of the owner when none is given; none at another version.
  EXPECT_TRUE(ReplacePackageVersion(text, "lint", "eslint", std::nullopt,
                                    "plugin", "1.0.0", "1.2.0"));
  // The package is there at 1.0.0, but no eslint entry has version 7.0.0, so its packages are
  // never looked at.
  EXPECT_FALSE(ReplacePackageVersion(text, "lint", "eslint", "7.0.0", "plugin",
                                     "1.0.0", "1.2.0"));
  // Here the owner matches and the package's version does not: the list holds 1.0.0-rc.1 and
  // 1.0.0, but no 0.9.0.
  EXPECT_FALSE(ReplacePackageVersion(text, "lint", "eslint", "8.0.0", "plugin",
                                     "0.9.0", "1.2.0"));
}

TEST(ApplyLinterUpgrades, MovesVersionsEnablesAndUndisablesInOneText) {
  const std::string text =
      "version: 0.1\n"
      "lint:\n"
      "  # pinned by the team\n"
      "  enabled:\n"
      "    - typescript-eslint@8.0.0\n"
      "    - eslint@8.0.0!:  # held\n"
      "        packages: [eslint-plugin@1.0.0]\n"
      "    - ruff@0.1.0\n"
      "  disabled:\n"
      "    - black # noisy\n"
      "    - pylint\n"
      "runtimes:\n"
      "  enabled: [node@18.0.0]\n";
  UpgradeState requested;
  requested.check_upgrades["eslint"] = {
      .linter = {.latest = "8.1.0", .current = "8.0.0"},
      .packages = {{"eslint-plugin", {.latest = "1.1.0", .current = "1.0.0"}}}};
  // Not in the text: nothing is written and nothing recorded.
  requested.check_upgrades["ruff"] = {
      .linter = {.latest = "0.3.0", .current = "0.2.0"}};
  // black is in `disabled` with a trailing comment, so this also checks that the whole "black #
  // noisy" line goes while pylint stays.
  requested.check_enables["black"] = {.linter = {.latest = "24.1.0"},
                                      .config_file = "/plugins/black.toml"};
  // Without a latest version the bare name is listed. mypy is not disabled either, which must not
  // count as a failed removal.
  requested.check_enables["mypy"] = {};
  UpgradeState applied;
  // The new entries stand ahead of the existing ones in the expected list, and the `runtimes`
  // section is unchanged because this step does not touch it.
  EXPECT_THAT(ApplyLinterUpgrades(text, requested, applied),
              Optional(std::string("version: 0.1\n"
                                   "lint:\n"
                                   "  # pinned by the team\n"
                                   "  enabled:\n"
                                   "    - black@24.1.0\n"
                                   "    - mypy\n"
                                   "    - typescript-eslint@8.0.0\n"
                                   "    - eslint@8.1.0!:  # held\n"
                                   "        packages: [eslint-plugin@1.1.0]\n"
                                   "    - ruff@0.1.0\n"
                                   "  disabled:\n"
                                   "    - pylint\n"
                                   "runtimes:\n"
                                   "  enabled: [node@18.0.0]\n")));
  // ruff is absent here: its request names 0.2.0 while the text has 0.1.0. Enabled linters are
  // recorded as requested, including fields such as `config_file` that never reach the text.
  UpgradeState expected;
  expected.check_upgrades["eslint"] = requested.check_upgrades["eslint"];
  expected.check_enables = requested.check_enables;
  EXPECT_EQ(applied, expected);
}

// Of the two requested packages only pyextra is in the text, so pyother must not appear in
// `applied`; pysame is in the text but was not requested and keeps its version.
TEST(ApplyLinterUpgrades, RecordsOnlyWhatMoved) {
  // A held linter whose package alone moves.
  const std::string text =
      "lint:\n  enabled:\n    - pyheld@1.0.0!:\n"
      "        packages: [pyextra@1.0.0, pysame@1.0.0]\n";
  UpgradeState requested;
  requested.check_upgrades["pyheld"] = {
      .linter = {.latest = "1.0.0", .current = "1.0.0"},
      .packages = {{"pyextra", {.latest = "1.2.0", .current = "1.0.0"}},
                   {"pyother", {.latest = "2.0.0", .current = "1.0.0"}}}};
  UpgradeState applied;
  EXPECT_THAT(ApplyLinterUpgrades(text, requested, applied),
              Optional(std::string(
                  "lint:\n  enabled:\n    - pyheld@1.0.0!:\n"
                  "        packages: [pyextra@1.2.0, pysame@1.0.0]\n")));
  // An assertion and not an expectation, because at() below would throw on a missing key.
  ASSERT_TRUE(applied.check_upgrades.contains("pyheld"));
  const auto& done = applied.check_upgrades.at("pyheld");
  // Current and latest are equal here, yet the linter is recorded: rewriting 1.0.0 to 1.0.0 counts
  // as a successful rewrite.
  EXPECT_EQ(done.linter, (Entry{.latest = "1.0.0", .current = "1.0.0"}));
  EXPECT_EQ(done.packages.size(), 1u);
  EXPECT_TRUE(done.packages.contains("pyextra"));
}

// Covers the two ways to stop. Missing versions throw, while text that cannot be edited gives
// std::nullopt.
TEST(ApplyLinterUpgrades, FailsOrThrowsWithoutTouchingTheText) {
  const std::string block = "lint:\n  enabled:\n    - eslint@8.0.0\n";
  // The third row fails while adding ruff, as nothing is disabled there. The last row can add ruff
  // to its block list, but ruff stays in the `disabled` list that spans several lines, so the step
  // gives up rather than return a text that both enables and disables it.
  struct Case {
    const char* label;
    std::string text;
    UpgradeState::LinterUpgradeEntry upgrade;
    bool enable;
    bool throws;
  } cases[] = {
      {"a current version without a latest one",
       block,
       {.linter = {.current = "8.0.0"}},
       false,
       true},
      {"a package without its current version",
       block,
       {.linter = {.latest = "8.1.0", .current = "8.0.0"},
        .packages = {{"p", {.latest = "2"}}}},
       false,
       true},
      {"enabling into a flow list over several lines",
       "lint:\n  enabled: [\n    eslint@8.0.0\n  ]\n",
       {},
       true,
       false},
      {"enabling one that a flow list over several lines disables",
       "lint:\n  enabled:\n    - eslint@8.0.0\n  disabled: [\n    ruff\n  ]\n",
       {},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpgradeState requested;
    // A row exercises either enabling or upgrading; `upgrade` is ignored when `enable` is set.
    if (c.enable) {
      requested.check_enables["ruff"] = {.linter = {.latest = "0.3.0"}};
    } else {
      requested.check_upgrades["eslint"] = c.upgrade;
    }
    UpgradeState applied;
    if (c.throws) {
      EXPECT_THROW(ApplyLinterUpgrades(c.text, requested, applied),
                   std::runtime_error);
    } else {
      EXPECT_EQ(ApplyLinterUpgrades(c.text, requested, applied), std::nullopt);
    }
  }
}

// Contrasts with the linter step: the incomplete requests for node-tool, right-pad, gone and spare
// do not throw, and the complete ones still take effect.
TEST(ApplyToolUpgrades, SkipsWhatLacksVersionsAndEnablesOnlyWithOne) {
  const std::string text =
      "tools:\n"
      "  enabled:\n"
      "    - greet@1.0.0  # greeter\n"
      "    - node-tool@2.0.0:\n"
      "        packages: [left-pad@1.0.0]\n"
      "    - held@1.0.0!\n"
      "  disabled:\n"
      "    - idle\n"
      "    - spare\n";
  UpgradeState requested;
  // Moves along the path where both versions are known, and the comment after the entry must
  // survive.
  requested.tool_upgrades["greet"] = {
      .tool = {.latest = "1.5.0", .current = "1.0.0"}};
  requested.tool_upgrades["held"] = {
      .tool = {.latest = "2.0.0", .current = "1.0.0"}};
  // A tool with one version moves its packages only.
  requested.tool_upgrades["node-tool"] = {
      .tool = {.latest = "3.0.0"},
      .packages = {{"left-pad", {.latest = "1.3.0", .current = "1.0.0"}},
                   {"right-pad", {.latest = "1.3.0"}}}};
  // Has no latest version and no packages, so nothing can move and no record is expected.
  requested.tool_upgrades["gone"] = {.tool = {.current = "1.0.0"}};
  requested.tool_enables["idle"] = {.tool = {.latest = "1.5.0"}};
  // Has no latest version, so it leaves `disabled` without being added to `enabled`. With idle
  // gone too, the `disabled` key remains with no items under it.
  requested.tool_enables["spare"] = {};
  UpgradeState applied;
  EXPECT_THAT(ApplyToolUpgrades(text, requested, applied),
              Optional(std::string("tools:\n"
                                   "  enabled:\n"
                                   "    - idle@1.5.0\n"
                                   "    - greet@1.5.0  # greeter\n"
                                   "    - node-tool@2.0.0:\n"
                                   "        packages: [left-pad@1.3.0]\n"
                                   "    - held@2.0.0!\n"
                                   "  disabled:\n")));
  // These are greet, held and node-tool; gone is not among them.
  EXPECT_EQ(applied.tool_upgrades.size(), 3u);
  EXPECT_EQ(applied.tool_upgrades.at("node-tool").tool, Entry{});
  EXPECT_TRUE(
      applied.tool_upgrades.at("node-tool").packages.contains("left-pad"));
  // Only idle counts as enabled; taking spare out of `disabled` is not recorded.
  EXPECT_EQ(applied.tool_enables.size(), 1u);
  EXPECT_TRUE(applied.tool_enables.contains("idle"));
}

TEST(ApplyRuntimeUpgrades, MovesListedRuntimesOnly) {
  const std::string text =
      "runtimes:\n"
      "  enabled:\n"
      "    - node@18.0.0 # lts\n"
      "    - go@1.22.0\n"
      "    - rust@1.70.0!\n"
      "tools:\n"
      "  enabled: [node@18.0.0]\n";
  UpgradeState requested;
  requested.runtime_upgrades["node"] = {.latest = "20.1.0",
                                        .current = "18.0.0"};
  requested.runtime_upgrades["go"] = {.latest = "1.23.0", .current = "1.21.0"};
  requested.runtime_upgrades["rust"] = {.latest = "1.80.0"};
  UpgradeState applied;
  EXPECT_EQ(ApplyRuntimeUpgrades(text, requested, applied),
            "runtimes:\n"
            "  enabled:\n"
            "    - node@20.1.0 # lts\n"
            "    - go@1.22.0\n"
            "    - rust@1.70.0!\n"
            "tools:\n"
            "  enabled: [node@18.0.0]\n");
  // Comparing the whole state also shows that go and rust left no record.
  UpgradeState expected;
  expected.runtime_upgrades["node"] = requested.runtime_upgrades["node"];
  EXPECT_EQ(applied, expected);
}

// A merged configuration as loading leaves it.
config::proto::v1::TorvyConfig Merged(const std::string& yaml) {
  config::proto::v1::TorvyConfig config = config::testing::Parse(yaml);
  // The same passes in the same order as in ApplyRuntimeEnables, which runs them again on its copy
  // once the requested entries are in.
  config::Lint::CheckEnabledAndDisabled(config);
  config::Tools::PostMerge(config);
  config::Runtimes::Validate(config);
  return config;
}

// Only go is enabled. The tool helper runs on node and the linter pylinter on python, so enabling
// them calls for two runtimes that are defined but not listed. pylinter also starts out disabled,
// which ApplyRuntimeEnables has to clear from its copy.
constexpr char kRuntimesConfig[] = R"(
downloads:
  - name: nowhere
    downloads:
      - url: http://127.0.0.1:1/thing-${version}.tar.gz
runtimes:
  definitions:
    - {type: python, download: nowhere, known_good_version: 3.11.0}
    - {type: node, download: nowhere, known_good_version: 20.1.0}
    - {type: go, download: nowhere, known_good_version: 1.22.0}
  enabled:
    - go@1.22.0
tools:
  definitions:
    - {name: helper, runtime: node, package: helper, known_good_version: 1.0.0, shims: [helper]}
lint:
  definitions:
    - name: pylinter
      files: [ALL]
      runtime: python
      package: pylinter
      known_good_version: 1.0.0
      commands: [{name: lint, output: pass_fail, run: "true", success_codes: [0, 1]}]
  disabled: [pylinter]
)";

// The text is kept apart from the configuration and has only a `runtimes` section, so the expected
// result also shows that neither pylinter nor helper is written by this step.
TEST(ApplyRuntimeEnables, ListsTheRuntimesNewLintersAndToolsNeed) {
  const config::proto::v1::TorvyConfig config = Merged(kRuntimesConfig);
  const std::string text =
      "runtimes:\n  # go stays\n  enabled:\n    - go@1.22.0\n";
  UpgradeState requested;
  requested.check_enables["pylinter"] = {.linter = {.latest = "1.0.0"}};
  requested.tool_enables["helper"] = {.tool = {.latest = "1.0.0"}};
  UpgradeState applied;
  EXPECT_THAT(ApplyRuntimeEnables(text, requested, applied, &config,
                                  std::filesystem::temp_directory_path()),
              Optional(std::string("runtimes:\n  # go stays\n  enabled:\n"
                                   "    - node@20.1.0\n    - python@3.11.0\n"
                                   "    - go@1.22.0\n")));
  // Only node and python are counted, because go is already listed. Their versions, 20.1.0 and
  // 3.11.0, are the known good ones from the definitions.
  EXPECT_EQ(applied.enabled_runtimes.size(), 2u);
  EXPECT_EQ(applied.enabled_runtimes.at("python"), (Entry{.latest = "3.11.0"}));
  EXPECT_TRUE(applied.check_errors.empty());

  // Nothing new to run on: the text stays as it is.
  UpgradeState none_requested;
  // Without a latest version pylinter is not added to the copy, so python is not called for.
  none_requested.check_enables["pylinter"] = {};
  UpgradeState none;
  EXPECT_THAT(ApplyRuntimeEnables(text, none_requested, none, &config,
                                  std::filesystem::temp_directory_path()),
              Optional(text));
  EXPECT_TRUE(none.enabled_runtimes.empty());
}

// The text comes back in full and not as std::nullopt, so a caller has to look at `check_errors`
// to notice the problem.
TEST(ApplyRuntimeEnables, WithoutConfigurationRecordsTheError) {
  const std::string text = "lint:\n  enabled: []\n";
  UpgradeState requested;
  requested.check_enables["pylinter"] = {.linter = {.latest = "1.0.0"}};
  UpgradeState applied;
  EXPECT_THAT(ApplyRuntimeEnables(text, requested, applied, nullptr, "/"),
              Optional(text));
  EXPECT_EQ(applied.check_errors.at("linters").error_message,
            kUnableToParseConfig);
}

// No definition is named ghost. The check accepts any exception type, since it comes from the
// configuration's own validation and not from this step.
TEST(ApplyRuntimeEnables, AnUnknownLinterFailsValidation) {
  const config::proto::v1::TorvyConfig config = Merged(kRuntimesConfig);
  UpgradeState requested;
  requested.check_enables["ghost"] = {.linter = {.latest = "1.0.0"}};
  UpgradeState applied;
  EXPECT_ANY_THROW(ApplyRuntimeEnables("lint: {}\n", requested, applied,
                                       &config,
                                       std::filesystem::temp_directory_path()));
}

}  // namespace
}  // namespace torvy::cli
