/*
 * Checks the notification builder by parsing its YAML back into an ActionOutput and comparing
 * messages, so the layout of the YAML itself is not pinned. A table of states covers the empty
 * result, the deletions, singular and plural wording, and the order of parts, lines and commands.
 * Two further tests cover styling and a program entry that lacks its latest version. The states
 * come from a helper that fills the maps with a given number of entries.
 */
#include "torvy/cli/upgrade/upgrade_notification.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/text_format_test_util.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli {
namespace {

using actions::proto::v1::ActionOutput;
using base::test_util::FromText;
using google::protobuf::util::MessageDifferencer;

// The output as the action runner reads it.
ActionOutput NotifyParse(const std::string& yaml) {
  // Parsing merges into a fresh message, so fields the YAML leaves out keep their defaults and
  // show up as differences when a case expects them.
  ActionOutput output;
  base::MergeFromYamlString(output, "action output", yaml, {});
  return output;
}

// Builds a state with the given number of entries per map. The entries stay empty because the
// builder looks only at map sizes, except for the program, whose latest version is printed. Each
// map has its own key letter, so upgrades and enables of one kind do not share names unless a test
// adds such a name itself.
UpgradeState NotifyState(bool cli, int plugins, int linter_upgrades,
                         int linter_enables, int runtimes, int tool_upgrades,
                         int tool_enables) {
  UpgradeState state;
  if (cli) {
    state.cli_upgrade =
        UpgradeState::UpgradeEntry{.latest = "1.22.0", .current = "1.21.0"};
  }
  const auto name = [](const char* kind, int i) {
    return std::string(kind) + std::to_string(i);
  };
  for (int i = 0; i < plugins; ++i) state.plugin_upgrades[name("p", i)] = {};
  for (int i = 0; i < linter_upgrades; ++i) {
    state.check_upgrades[name("l", i)] = {};
  }
  for (int i = 0; i < linter_enables; ++i) {
    state.check_enables[name("e", i)] = {};
  }
  for (int i = 0; i < runtimes; ++i) state.runtime_upgrades[name("r", i)] = {};
  for (int i = 0; i < tool_upgrades; ++i)
    state.tool_upgrades[name("t", i)] = {};
  for (int i = 0; i < tool_enables; ++i) state.tool_enables[name("n", i)] = {};
  return state;
}

TEST(UpgradeNotificationTest, ActionOutputReadsBackAsTheRunnerSeesIt) {
  struct Case {
    const char* name;
    UpgradeState state;
    bool delete_check_upgrade;
    std::string expected;
  };
  // Errors and a launcher record without a program entry must still lead to the deletion, since
  // neither adds to the total.
  UpgradeState errors_only;
  errors_only.check_errors = {{"linters", {.error_message = "failed"}}};
  errors_only.cli_error = UpgradeState::UpgradeErrorEntry{.error_message = "x"};
  errors_only.launcher_record = "launcher";
  const std::vector<Case> cases = {
      {"nothing, also deleting the check notification",
       {},
       true,
       R"pb(notifications_to_delete: "torvy-check-upgrade"
            notifications_to_delete: "torvy-upgrade")pb"},
      {"nothing", {}, false, R"pb(notifications_to_delete: "torvy-upgrade")pb"},
      {"errors count as nothing", errors_only, false,
       R"pb(notifications_to_delete: "torvy-upgrade")pb"},
      {"only the program", NotifyState(true, 0, 0, 0, 0, 0, 0), false,
       R"pb(notifications {
              id: "torvy-upgrade"
              title: "Upgrade Available"
              message: " cli version 1.22.0\n"
              rendered: "Run torvy upgrade to upgrade torvy\n"
              commands { title: "all" run: "torvy upgrade" }
              commands { title: "CLI" run: "torvy upgrade cli" }
              priority: PRIORITY_LOW
            })pb"},
      {"program and three linters, one of them in both maps",
       [] {
         // The helper makes "l0" and "l1" as upgrades, and "l0" is then enabled too. The expected
         // count is 2 + 1 = 3 although there are two distinct names.
         UpgradeState s = NotifyState(true, 0, 2, 0, 0, 0, 0);
         s.check_enables["l0"] = {};
         return s;
       }(),
       false,
       R"pb(notifications {
              id: "torvy-upgrade"
              title: "Upgrades Available"
              message: " cli version 1.22.0\n 3 linter upgrades\n"
              rendered: "Run torvy upgrade to upgrade torvy and 3 linters\n"
              commands { title: "all" run: "torvy upgrade" }
              commands { title: "CLI" run: "torvy upgrade cli" }
              commands { title: "Linters" run: "torvy upgrade check" }
              priority: PRIORITY_LOW
            })pb"},
      {"plugins, linters and tools", NotifyState(false, 1, 1, 1, 0, 1, 1),
       false,
       R"pb(notifications {
              id: "torvy-upgrade"
              title: "Upgrades Available"
              message: " 2 linter upgrades\n 1 plugin upgrade\n 2 tool upgrades\n"
              rendered: "Run torvy upgrade to upgrade 1 plugin, 2 linters, and 2 tools\n"
              commands { title: "all" run: "torvy upgrade" }
              commands { title: "Linters" run: "torvy upgrade check" }
              commands { title: "Plugins" run: "torvy upgrade plugins" }
              commands { title: "Tools" run: "torvy upgrade tools" }
              priority: PRIORITY_LOW
            })pb"},
      {"every kind, also deleting the check notification",
       NotifyState(true, 2, 0, 1, 1, 0, 1), true,
       R"pb(notifications {
              id: "torvy-upgrade"
              title: "Upgrades Available"
              message: " cli version 1.22.0\n 1 linter upgrade\n"
                       " 2 plugin upgrades\n 1 runtime upgrade\n"
                       " 1 tool upgrade\n"
              rendered: "Run torvy upgrade to upgrade torvy, 2 plugins, "
                        "1 linter, 1 runtime, and 1 tool\n"
              commands { title: "all" run: "torvy upgrade" }
              commands { title: "CLI" run: "torvy upgrade cli" }
              commands { title: "Linters" run: "torvy upgrade check" }
              commands { title: "Plugins" run: "torvy upgrade plugins" }
              commands { title: "Runtimes" run: "torvy upgrade runtimes" }
              commands { title: "Tools" run: "torvy upgrade tools" }
              priority: PRIORITY_LOW
            }
            notifications_to_delete: "torvy-check-upgrade")pb"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const std::string yaml =
        BuildUpgradeNotification(0, c.state, c.delete_check_upgrade);
    // Color 0 must leave no escape byte anywhere in the text, not just in the rendered line.
    EXPECT_EQ(yaml.find('\x1b'), std::string::npos) << yaml;
    const ActionOutput output = NotifyParse(yaml);
    // Repeated fields compare in order, so this also fixes the sequence of commands and of
    // deletions.
    EXPECT_TRUE(
        MessageDifferencer::Equals(output, FromText<ActionOutput>(c.expected)))
        << yaml;
  }
}

// Builds the same state with color 1 and color 0, checks the styled line byte for byte, then shows
// that nothing else differs.
TEST(UpgradeNotificationTest, OnlyTheRenderedLineIsStyled) {
  const UpgradeState state = NotifyState(true, 0, 0, 0, 0, 0, 0);
  ActionOutput styled = NotifyParse(BuildUpgradeNotification(1, state, false));
  const ActionOutput plain =
      NotifyParse(BuildUpgradeNotification(0, state, false));
  // Stops the test here if the count is wrong, because the accesses to element 0 below need it to
  // exist.
  ASSERT_EQ(styled.notifications_size(), 1);
  // Every piece opens and resets its own style, and the final newline sits before the last reset.
  EXPECT_EQ(styled.notifications(0).rendered(),
            "\x1b[90mRun \x1b[0m\x1b[96mtorvy upgrade\x1b[0m"
            "\x1b[90m to upgrade \x1b[0m\x1b[90mtorvy\n\x1b[0m");
  // With the rendered line overwritten by the plain one, equality proves that title, message,
  // commands and the other fields do not depend on color.
  styled.mutable_notifications(0)->set_rendered(
      plain.notifications(0).rendered());
  EXPECT_TRUE(MessageDifferencer::Equals(styled, plain));
}

// Only the current version is set, so the builder's read of the latest one throws. Deletion of the
// check notification is requested as well, which must not turn the failure into a partial output.
TEST(UpgradeNotificationTest, ProgramEntryWithoutVersionIsAContractFailure) {
  UpgradeState state;
  state.cli_upgrade = UpgradeState::UpgradeEntry{.current = "1.21.0"};
  // The cast discards the result explicitly, since the function is marked nodiscard.
  EXPECT_THROW(static_cast<void>(BuildUpgradeNotification(0, state, true)),
               std::bad_optional_access);
}

}  // namespace
}  // namespace torvy::cli
