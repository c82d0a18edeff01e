// `config share`, `config hide`, `config print` and `print-config`.
#include <fmt/color.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/proto/v1/notification.pb.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli {
namespace {

// The same id adds the notification and later deletes it, so both branches of ShareNotifyDocument
// must use this one constant.
constexpr std::string_view kShareNotificationId = "torvy-share-with-everyone";

struct ShareOptions {
  bool notify = false;
};

// The exit code is sent as text. Callers set it first and call this last, so the event carries the
// final value.
void TrackExitCode(context::AppContext& context, std::string_view event,
                   int exit_code) {
  telemetry::TrackEvent(context, event,
                        {{"exit_code", std::to_string(exit_code)}});
}

void WriteYaml(context::AppContext& context, const YAML::Node& node) {
  YAML::Emitter emitter;
  emitter << node;
  fmt::print(context.out.stream(), "{}\n", emitter.c_str());
}

// Adds the ignore lines to the repository's git exclude file. A result of 0 means they were added
// and 1 that the folder was hidden before; anything else is reported as an error. Only 0 gives
// exit code 0, so a second `config hide` in a row ends with 1.
void Hide(context::AppContext& context, int& exit_code) {
  const int result =
      config::TryAddDotTorvyToGitExclude(context.paths->repo_root);
  FILE* out = context.out.stream();
  if (result == 0) {
    base::PrintSuccess(out, context.color, "Torvy configuration hidden");
    exit_code = 0;
  } else if (result == 1) {
    // The extra text tells users that their own line does the hiding, not one this command wrote.
    // Otherwise an empty string fills the placeholder.
    base::PrintError(out, context.color,
                     "Torvy configuration is already hidden{}",
                     config::HasOwnDotTorvyPattern(context.paths->repo_root)
                         ? ", by your own line /.torvy in .git/info/exclude"
                         : "");
    exit_code = 1;
  } else {
    base::PrintError(out, context.color, "Error hiding torvy configuration");
    exit_code = 1;
  }
  TrackExitCode(context, "config hide", exit_code);
}

void Share(context::AppContext& context, const ShareOptions& options,
           int& exit_code) {
  // With "--notify" the removal is only a dry run whose result picks the document to print. This
  // path returns early: it leaves the exit code as it was and sends no event.
  if (options.notify) {
    WriteYaml(context,
              ShareNotifyDocument(config::TryRemoveDotTorvyFromGitExclude(
                  context.paths->repo_root, /*dry_run=*/true)));
    return;
  }
  const int result = config::TryRemoveDotTorvyFromGitExclude(
      context.paths->repo_root, /*dry_run=*/false);
  FILE* out = context.out.stream();
  // A "/.torvy" line of the user's own hides the folder as well. It is
  // theirs to remove: said, never edited.
  if (result != 2 && config::HasOwnDotTorvyPattern(context.paths->repo_root)) {
    // The exit code is 1 even when the program's own lines were just removed (result 0), because
    // the folder still cannot be committed. The two texts keep these cases apart.
    base::PrintError(out, context.color,
                     "{} by your own line /.torvy in .git/info/exclude; remove "
                     "that line to share it",
                     result == 0 ? "Removed torvy's own lines, but the .torvy "
                                   "folder is still hidden"
                                 : "The .torvy folder is hidden");
    exit_code = 1;
  } else if (result == 0) {
    base::PrintSuccess(out, context.color,
                       "Torvy configuration shared. Commit your .torvy folder "
                       "to share it with your team");
    exit_code = 0;
  } else {
    base::PrintError(out, context.color,
                     "Torvy configuration is already being shared");
    exit_code = 1;
  }
  TrackExitCode(context, "config share", exit_code);
}

// Shared by `config print` and `print-config`, so both send the event "config print".
void PrintConfig(context::AppContext& context, int& exit_code) {
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.GetTorvyConfigPb();
  YAML::Node node = base::ToYamlNode(*config);
  // The plain conversion of this section is replaced by the form used in the configuration file.
  // The check keeps a "notifications" key from appearing when the configuration has no such
  // section.
  if (config->has_notifications()) {
    node["notifications"] =
        config::Notifications::ToFileYaml(config->notifications());
  }
  WriteYaml(context, node);
  exit_code = 0;
  TrackExitCode(context, "config print", exit_code);
}

}  // namespace

// Gives a map with exactly one key: "notifications" with the offer to share while the folder is
// hidden (0), or "notifications_to_delete" with its id for any other result. An offer shown
// earlier is thus withdrawn once it no longer applies.
YAML::Node ShareNotifyDocument(int single_player_result) {
  YAML::Node document(YAML::NodeType::Map);
  if (single_player_result == 0) {
    const fmt::text_style grey = fmt::fg(fmt::terminal_color::bright_black);
    proto::v1::Notification notification;
    notification.set_id(std::string(kShareNotificationId));
    notification.set_title("Share torvy config");
    notification.set_message("Remove torvy from your local git ignores");
    notification.set_priority(proto::v1::PRIORITY_LOW);
    // The colours are always written into the text, since this function gets no colour setting.
    notification.set_rendered(
        fmt::format(grey, "Run ") +
        fmt::format(fmt::fg(fmt::terminal_color::bright_cyan),
                    "torvy config share") +
        fmt::format(grey,
                    " to allow committing your torvy config for your "
                    "teammates to use\n"));
    auto* command = notification.add_commands();
    command->set_title("Share torvy config");
    command->set_run("torvy config share");
    // The key does not exist yet; yaml-cpp turns it into a sequence on the first push_back.
    document["notifications"].push_back(base::ToYamlNode(notification));
  } else {
    document["notifications_to_delete"].push_back(
        std::string(kShareNotificationId));
  }
  return document;
}

void SetupCliConfig(context::AppContext& context, CLI::App& root,
                    int& exit_code) {
  CLI::App* config = root.add_subcommand("config", "config management");
  base::ApplyCliVisibility(config, base::CliVisibility::kExtended);

  // The flag is bound to a field of this object, which is written during the parse, after this
  // function has returned. The copy of the pointer in the callback keeps the object alive until
  // then.
  auto share_options = std::make_shared<ShareOptions>();
  CLI::App* share = config->add_subcommand(
      "share", "Remove torvy from your local git ignores");
  share->add_flag("--notify", share_options->notify,
                  "Check if your torvy config can be shared");
  // The context and the exit code are captured by reference, so both must outlive the tree. The
  // options are read only when the callback runs, after the flag is parsed.
  share->callback([&context, share_options, &exit_code] {
    Share(context, *share_options, exit_code);
  });

  config->add_subcommand("hide", "Add torvy to your local git ignores")
      ->callback([&context, &exit_code] { Hide(context, exit_code); });

  CLI::App* print =
      config->add_subcommand("print", "print the resolved torvy config");
  base::ApplyCliVisibility(print, base::CliVisibility::kExtended);
  print->callback([&context, &exit_code] { PrintConfig(context, exit_code); });
}

void SetupCliPrintConfig(context::AppContext& context, CLI::App& root,
                         int& exit_code) {
  CLI::App* print_config =
      root.add_subcommand("print-config", "print the resolved torvy config");
  // Hidden from the help, yet it still parses and runs like `config print`.
  base::ApplyCliVisibility(print_config, base::CliVisibility::kHidden);
  print_config->callback(
      [&context, &exit_code] { PrintConfig(context, exit_code); });
}

}  // namespace torvy::cli
