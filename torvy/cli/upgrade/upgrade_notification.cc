/*
 * Turns the upgrade maps of a state into the YAML of an action output. The entries are first
 * counted per kind, and a total of zero ends early with a request to delete the notification.
 * Otherwise the same counts decide the rendered sentence, the title, the message lines and the
 * commands, so a kind with no entries is absent from them all. The check notification's deletion
 * is added before that branch and so goes out with either result.
 */
#include "torvy/cli/upgrade/upgrade_notification.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/proto/v1/notification.pb.h"
#include "torvy/cli/upgrade/upgrade_summary.h"

namespace torvy::cli {
namespace {

using base::FormatStyled;

constexpr std::string_view kNotifyUpgradeId = "torvy-upgrade";
constexpr std::string_view kNotifyCheckUpgradeId = "torvy-check-upgrade";

std::string_view NotifyNoun(uint64_t count, std::string_view one,
                            std::string_view many) {
  return count == 1 ? one : many;
}

// "a", "a and b", or "a, b, and c".
std::string NotifyJoin(std::vector<std::string> parts) {
  // Two parts are handled apart because the general join would give "a, and b". A single part
  // passes through the join unchanged.
  if (parts.size() == 2) return fmt::format("{} and {}", parts[0], parts[1]);
  if (parts.size() >= 3) parts.back() = fmt::format("and {}", parts.back());
  return absl::StrJoin(parts, ", ");
}

void NotifyAddCommand(proto::v1::Notification& notification,
                      std::string_view title, std::string_view run) {
  proto::v1::Notification::Command* command = notification.add_commands();
  command->set_title(std::string(title));
  command->set_run(std::string(run));
}

}  // namespace

std::string BuildUpgradeNotification(int color, const UpgradeState& state,
                                     bool delete_check_upgrade) {
  actions::proto::v1::ActionOutput output;
  if (delete_check_upgrade) {
    output.add_notifications_to_delete(std::string(kNotifyCheckUpgradeId));
  }
  const uint64_t cli = state.cli_upgrade ? 1 : 0;
  const uint64_t plugins = state.plugin_upgrades.size();
  // The two maps are added by size, so a linter present in both counts twice: two upgrades plus an
  // enable of one of them give 3.
  const uint64_t linters =
      state.check_enables.size() + state.check_upgrades.size();
  const uint64_t runtimes = state.runtime_upgrades.size();
  const uint64_t tools = state.tool_enables.size() + state.tool_upgrades.size();
  const uint64_t total = cli + plugins + linters + runtimes + tools;
  if (total == 0) {
    output.add_notifications_to_delete(std::string(kNotifyUpgradeId));
    return base::ToYamlString(output);
  }
  // Read first: a program entry without a version breaks the contract
  // before anything is built.
  const std::string cli_latest = cli ? state.cli_upgrade->latest.value() : "";

  proto::v1::Notification& notification = *output.add_notifications();
  notification.set_id(std::string(kNotifyUpgradeId));
  notification.set_priority(proto::v1::PRIORITY_LOW);

  std::vector<std::string> parts;
  // The program goes first and without a number, as there is at most one.
  if (cli) parts.emplace_back("torvy");
  const auto add_part = [&](uint64_t count, std::string_view one,
                            std::string_view many) {
    if (count)
      parts.push_back(
          fmt::format("{} {}", count, NotifyNoun(count, one, many)));
  };
  add_part(plugins, "plugin", "plugins");
  add_part(linters, "linter", "linters");
  add_part(runtimes, "runtime", "runtimes");
  add_part(tools, "tool", "tools");
  // Each piece is styled on its own, and the newline belongs to the last one. With color 0, one
  // plugin and two linters read "Run torvy upgrade to upgrade 1 plugin and 2 linters".
  notification.set_rendered(
      FormatStyled(color, upgrade_style::kOld, "Run ") +
      FormatStyled(color, upgrade_style::kCommand, "torvy upgrade") +
      FormatStyled(color, upgrade_style::kOld, " to upgrade ") +
      FormatStyled(color, upgrade_style::kOld, "{}\n",
                   NotifyJoin(std::move(parts))));

  // The total includes the program, so the program plus one tool already takes the plural.
  notification.set_title(
      fmt::format("{} Available", NotifyNoun(total, "Upgrade", "Upgrades")));

  std::string message;
  if (cli) message += fmt::format(" cli version {}\n", cli_latest);
  const auto add_line = [&](uint64_t count, std::string_view kind) {
    if (count) {
      message += fmt::format(" {} {} {}\n", count, kind,
                             NotifyNoun(count, "upgrade", "upgrades"));
    }
  };
  // Linters come before plugins here and in the commands, while the rendered sentence puts plugins
  // first. The tests compare the exact text, so the two orders have to stay as they are.
  add_line(linters, "linter");
  add_line(plugins, "plugin");
  add_line(runtimes, "runtime");
  add_line(tools, "tool");
  notification.set_message(message);

  NotifyAddCommand(notification, "all", "torvy upgrade");
  if (cli) NotifyAddCommand(notification, "CLI", "torvy upgrade cli");
  if (linters) NotifyAddCommand(notification, "Linters", "torvy upgrade check");
  if (plugins)
    NotifyAddCommand(notification, "Plugins", "torvy upgrade plugins");
  if (runtimes) {
    NotifyAddCommand(notification, "Runtimes", "torvy upgrade runtimes");
  }
  if (tools) NotifyAddCommand(notification, "Tools", "torvy upgrade tools");
  return base::ToYamlString(output);
}

}  // namespace torvy::cli
