/*
 * Checks both plugin edits by running small YAML documents through them and comparing the whole
 * resulting text, so a stray change outside the ref fails as well. The tables cover block and flow
 * entries, quoted refs, comments, duplicates and sources that must stay untouched.
 */
#include "torvy/cli/upgrade/service/apply_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace torvy::cli {
namespace {

using Entry = UpgradeState::UpgradeEntry;
using ::testing::Optional;

TEST(ApplyPluginUpgrades, MovesTheRefOfTheSourceWithThatIdAndRef) {
  // `applied` tells whether the upgrade must be recorded, which goes with a changed text. The flow
  // case puts a twin with the same ref on the next line, to show that an edit does not spill into
  // the following entry.
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
    bool applied;
  } cases[] = {
      {"block entry: its ref and a comment about it, never its uri",
       "plugins:\n"
       "  sources:\n"
       "    - id: other\n"
       "      uri: https://example.com/other\n"
       "      ref: v1.0.0\n"
       "    - id: fresh\n"
       "      # ref v1.0.0 until the next release\n"
       "      uri: https://example.com/fresh/v1.0.0\n"
       "      ref: v1.0.0 # chosen\n"
       "lint:\n"
       "  enabled: [a@v1.0.0]\n",
       "plugins:\n"
       "  sources:\n"
       "    - id: other\n"
       "      uri: https://example.com/other\n"
       "      ref: v1.0.0\n"
       "    - id: fresh\n"
       "      # ref v2.0.0 until the next release\n"
       "      uri: https://example.com/fresh/v1.0.0\n"
       "      ref: v2.0.0 # chosen\n"
       "lint:\n"
       "  enabled: [a@v1.0.0]\n",
       true},
      {"flow entries on neighbouring lines, quoted ref",
       "plugins:\n"
       "  sources:\n"
       "    - {id: fresh, uri: 'https://x/v1.0.0', ref: 'v1.0.0'}\n"
       "    - {id: twin, uri: 'https://y', ref: v1.0.0}\n",
       "plugins:\n"
       "  sources:\n"
       "    - {id: fresh, uri: 'https://x/v1.0.0', ref: 'v2.0.0'}\n"
       "    - {id: twin, uri: 'https://y', ref: v1.0.0}\n",
       true},
      {"two sources with the same id and ref: the first",
       "plugins:\n  sources:\n    - {id: fresh, ref: v1.0.0}\n"
       "    - {id: fresh, ref: v1.0.0}\n",
       "plugins:\n  sources:\n    - {id: fresh, ref: v2.0.0}\n"
       "    - {id: fresh, ref: v1.0.0}\n",
       true},
      {"another ref is left alone",
       "plugins:\n  sources:\n    - {id: fresh, ref: v1.5.0}\n",
       "plugins:\n  sources:\n    - {id: fresh, ref: v1.5.0}\n", false},
      {"no sources at all", "lint: {}\n", "lint: {}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpgradeState::Map<Entry> applied;
    // One request serves all cases: v1.0.0 is the ref to look for, so the source at v1.5.0 does
    // not match and keeps its ref.
    const UpgradeState::Map<Entry> requested = {
        {"fresh", {.latest = "v2.0.0", .current = "v1.0.0"}}};
    EXPECT_EQ(ApplyPluginUpgrades(c.text, requested, applied), c.expected);
    EXPECT_EQ(applied.contains("fresh"), c.applied);
  }
}

TEST(ApplyPluginUpgrades, ThrowsForMissingOrUnsafeRefs) {
  const std::string text = "plugins:\n  sources:\n    - {id: fresh, ref: v1}\n";
  // The source has ref v1, so the cases fail at different points. Without a current ref the
  // predicate throws; without a latest one the replace callback does. The last two match and reach
  // CheckPlainRef, which refuses the line break and the leading '*'.
  const Entry cases[] = {
      {.latest = "v2"},
      {.current = "v1"},
      {.latest = "v2\n    - {id: evil}", .current = "v1"},
      {.latest = "*anchor", .current = "v1"},
  };
  for (const Entry& upgrade : cases) {
    SCOPED_TRACE(upgrade.latest.value_or("(none)"));
    UpgradeState::Map<Entry> applied;
    EXPECT_THROW(ApplyPluginUpgrades(text, {{"fresh", upgrade}}, applied),
                 std::runtime_error);
  }
}

TEST(ApplyMinimumPluginRefPatch, RaisesOnlyOlderRefsOfTheDefaultRepository) {
  // `raised` is empty where no edit is due. The rows rest on a minimum of v1.2.1: v1.2.0 is raised
  // and v1.2.1 itself is not. '1.0.0' shows that a version without the "v" counts too and that the
  // quotes survive, so a new minimum means new rows here.
  struct Case {
    const char* source;
    std::optional<std::string> raised;
  } cases[] = {
      {"{id: torvy, uri: https://github.com/torvy-io/plugins, ref: v1.2.0}",
       "{id: torvy, uri: https://github.com/torvy-io/plugins, ref: v1.2.1}"},
      {"{id: torvy, uri: https://github.com/torvy-io/plugins, ref: '1.0.0'}",
       "{id: torvy, uri: https://github.com/torvy-io/plugins, ref: 'v1.2.1'}"},
      {"{id: torvy, uri: https://github.com/torvy-io/plugins, ref: v1.2.1}",
       std::nullopt},
      {"{id: torvy, uri: https://github.com/torvy-io/plugins, ref: v1.3.0}",
       std::nullopt},
      {"{id: torvy, uri: https://github.com/torvy-io/plugins, ref: main}",
       std::nullopt},
      {"{id: torvy, uri: https://github.com/torvy-io/plugins}", std::nullopt},
      // A fork at the same ref is the user's own choice.
      {"{id: torvy, uri: https://github.com/someone/plugins, ref: v1.0.0}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The lines before the entry and the comment behind it must come back unchanged.
    const std::string text =
        std::string("# sources\nplugins:\n  sources:\n    - ") + c.source +
        "  # default\n";
    std::optional<std::string> expected;
    if (c.raised) {
      expected = std::string("# sources\nplugins:\n  sources:\n    - ") +
                 *c.raised + "  # default\n";
    }
    // Compares optionals, so an untouched document has to yield nullopt rather than an equal copy
    // of the text.
    EXPECT_EQ(ApplyMinimumPluginRefPatch(text), expected);
  }
}

}  // namespace
}  // namespace torvy::cli
