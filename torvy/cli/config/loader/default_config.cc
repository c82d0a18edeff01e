// The lowest layer: the documents built into the program.
#include <spdlog/spdlog.h>

#include "torvy/base/download/download.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/cli/actions/data/torvy_cli_actions_data.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/data/torvy_cli_config_data.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/notifications.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/lint/data/torvy_cli_lint_data.h"

namespace torvy::cli::config {

void PropagatePluginUrl(proto::v1::TorvyConfig& config) {
  if (config.plugin_url().empty()) {
    return;
  }
  for (auto& definition : *config.mutable_lint()->mutable_definitions()) {
    if (definition.plugin_url().empty()) {
      definition.set_plugin_url(config.plugin_url());
    }
  }
}

namespace {

proto::v1::TorvyConfig ParseBuiltInDefaults() {
  proto::v1::TorvyConfig defaults;
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    base::Download::AddHandler(parser, validator);
    Runtimes::AddDefaultHandler(parser, validator);
    Lint::AddHandler(parser, validator);
    Actions::AddHandler(parser, validator);
    Tools::AddHandler(parser, validator);
    base::MergeFromYamlString(
        defaults, "default_torvy.yaml", data::kDefaultTorvyYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
  }
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    base::Download::AddHandler(parser, validator);
    spdlog::trace("Validating default_lint.yaml...");
    lint::proto::v1::LintConfig lint_config;
    base::MergeFromYamlString(
        lint_config, "default_lint.yaml", lint::data::kDefaultLintYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    spdlog::trace("Validated default_lint.yaml");
    defaults.mutable_lint()->MergeFrom(lint_config);
  }
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    Actions::AddHandler(parser, validator);
    proto::v1::ActionConfig action_config;
    base::MergeFromYamlString(
        action_config, "default_actions.yaml",
        actions::data::kDefaultActionsYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    defaults.mutable_actions()->MergeFrom(action_config);
  }
  {
    base::YamlParser parser;
    base::YamlValidator validator;
    Notifications::AddHandler(parser, validator, /*is_default=*/true);
    proto::v1::NotificationConfig notifications;
    base::MergeFromYamlString(
        notifications, "default_notification.yaml",
        actions::data::kDefaultNotificationYaml,
        {.parser = &parser, .validator = &validator, .keep_positions = true});
    defaults.mutable_notifications()->MergeFrom(notifications);
  }
  PropagatePluginUrl(defaults);
  return defaults;
}

}  // namespace

proto::v1::TorvyConfig LoadDefault(
    const std::shared_ptr<const proto::v1::UserConfig>& user_config) {
  // The documents are part of the program: a process parses them once,
  // though a command loads the configuration more than once.
  static const proto::v1::TorvyConfig* const kParsedDefaults =
      new proto::v1::TorvyConfig(ParseBuiltInDefaults());
  proto::v1::TorvyConfig defaults = *kParsedDefaults;
  if (user_config) {
    defaults.mutable_daemon()->MergeFrom(user_config->daemon());
  }
  return defaults;
}

}  // namespace torvy::cli::config
