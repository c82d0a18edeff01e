// The configuration side of the `actions` section: the short form of a
// trigger's schedule, the enabled/disabled lists, and validation.
#pragma once

#include <string_view>

namespace torvy::base {
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::config {
namespace proto::v1 {
class ActionConfig;
}  // namespace proto::v1

// IsGitHook()
//
// Whether git knows a hook of this name.
bool IsGitHook(std::string_view name);

class Actions {
 public:
  // Both registries must outlive the parse.
  static void AddHandler(base::YamlParser& parser,
                         base::YamlValidator& validator);

  // Combines the lists of `source` into `target`. Throws YamlParseException
  // when `source` both enables and disables an action.
  static void MergeEnabledAndDisabled(proto::v1::ActionConfig& target,
                                      const proto::v1::ActionConfig& source);

  // Throws YamlParseException for ".torvy/torvy.yaml" with every problem.
  static void ValidateDefinitions(const proto::v1::ActionConfig& actions);
};

}  // namespace torvy::cli::config
