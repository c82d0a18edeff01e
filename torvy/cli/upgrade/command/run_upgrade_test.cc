// The pieces of the upgrade run that are plain values: the command line
// handed to the new program's `on-upgrade` and the text of a dry run.
#include "torvy/cli/upgrade/command/run_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {
namespace {

using Words = std::vector<std::string>;

// Compares whole command lines, so the order of the words is tested along with their presence. "L"
// stands in for the launcher's path.
TEST(OnUpgradeCommandLineTest, PassesWhatApplies) {
  const struct {
    std::string name;
    CommonUpgradeOptions options;
    OnUpgradeFlags flags;
    Words expect;
  } specs[] = {
      {"no scope asks for every kind but the program",
       {},
       {},
       {"L", "on-upgrade", "--scope=check,plugins,runtimes,tools",
        "--print-summary"}},
      {"the program's old version after its upgrade",
       {},
       {.cli_upgraded = true, .old_cli = "1.22.2"},
       {"L", "on-upgrade", "--scope=check,plugins,runtimes,tools",
        "--old-cli=1.22.2", "--print-summary"}},
      {"scopes sorted and joined, the program's included",
       [] {
         CommonUpgradeOptions options;
         // Inserted out of order on purpose: the ordered set gives back check before cli.
         options.scopes = {"cli", "check"};
         return options;
       }(),
       {},
       {"L", "on-upgrade", "--scope=check,cli", "--print-summary"}},
      {"every option in its place",
       [] {
         CommonUpgradeOptions options;
         options.no_to_all = true;
         options.single_player_only = true;
         // Unlike the scopes, filters are a vector and keep the order in which they were given.
         options.filters = {"eslint", "torvy"};
         options.apply_to = "configs/shared.yaml";
         options.bypass_validated = true;
         options.scopes = {"check", "plugins"};
         // Never passed on.
         options.bleeding_edge = true;
         options.bypass_plugin_constraint = true;
         // The child gets the names through --filter and sorts them into kinds itself, so this set
         // must not show up in the command line.
         options.linters = {"eslint"};
         return options;
       }(),
       {.cli_upgraded = false,
        .old_cli = "",
        .ci = true,
        .ci_progress = true,
        .no_progress = true},
       {"L", "on-upgrade", "-n", "--single-player-only",
        "--filter=eslint,torvy", "--apply-to=configs/shared.yaml",
        "--bypass-validated", "--scope=check,plugins", "--print-summary",
        "--ci", "--ci-progress", "--no-progress"}},
      {"yes to all",
       [] {
         CommonUpgradeOptions options;
         options.yes_to_all = true;
         return options;
       }(),
       {},
       {"L", "on-upgrade", "-y", "--scope=check,plugins,runtimes,tools",
        "--print-summary"}},
  };
  for (const auto& spec : specs) {
    // Names the failing row, since the expectation is the same line for each of them.
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(OnUpgradeCommandLine("L", spec.options, spec.flags), spec.expect);
  }
}

// Takes the older version first, the way an upgrade is read, although the record lists `latest`
// first.
UpgradeState::UpgradeEntry Versions(const char* current, const char* latest) {
  return {.latest = latest, .current = current};
}

// Colour 0 gives plain text. Colour 1 wraps the sentence in bright green (92) and the newline
// separately in bright white (97), each closed by its own reset.
TEST(DryRunTextTest, NothingToDo) {
  EXPECT_EQ(DryRunText(0, UpgradeState()), "Already up to date\n");
  EXPECT_EQ(DryRunText(1, UpgradeState()),
            "\x1b[92mAlready up to date\x1b[0m\x1b[97m\n\x1b[0m");
}

// Walks through three states: the program alone, the program with a plugin, and a plugin alone.
// Only the second offers two different commands.
TEST(DryRunTextTest, OffersTheProgramAloneOnlyBesideOtherUpgrades) {
  UpgradeState cli_only;
  cli_only.cli_upgrade = Versions("1.0.0", "1.1.0");
  const std::string alone = DryRunText(0, cli_only);
  // Just the ending is fixed; the list before it is formatted elsewhere, and the test asks only
  // that the new version appears in it. Streaming the text shows it on failure.
  EXPECT_TRUE(alone.ends_with("Run torvy upgrade to upgrade\n")) << alone;
  EXPECT_EQ(alone.find(" all\n or"), std::string::npos) << alone;
  EXPECT_NE(alone.find("1.1.0"), std::string::npos) << alone;

  UpgradeState both = cli_only;
  // One plugin is enough to bring UpgradeCount from 0 to 1 and switch to the longer hint.
  both.plugin_upgrades.try_emplace("torvy", Versions("v1.0.0", "v1.2.0"));
  const std::string text = DryRunText(0, both);
  EXPECT_TRUE(
      text.ends_with("Run torvy upgrade to upgrade all\n or torvy "
                     "upgrade cli to just upgrade torvy\n"))
      << text;
  EXPECT_NE(text.find("v1.2.0"), std::string::npos) << text;

  // Without a program upgrade, `torvy upgrade cli` would have nothing to do, so the short hint
  // must return.
  UpgradeState plugins_only;
  plugins_only.plugin_upgrades.try_emplace("torvy",
                                           Versions("v1.0.0", "v1.2.0"));
  EXPECT_TRUE(
      DryRunText(0, plugins_only).ends_with("Run torvy upgrade to upgrade\n"));
}

}  // namespace
}  // namespace torvy::cli
