// The configuration side of the `tools` section: YAML hooks, the merge of
// the enabled/runtimes/disabled lists of two layers, the resolution of which
// definition each enabled entry enables, and validation.
#pragma once

namespace torvy::base {
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::tools::proto::v1 {
class ToolConfig;
}  // namespace torvy::cli::tools::proto::v1

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

class Tools {
 public:
  // Both registries must outlive the parse.
  static void AddHandler(base::YamlParser& parser,
                         base::YamlValidator& validator);

  // Combines the lists of `composite` and `layer`; the result is left in
  // `layer`. Throws YamlParseException for a name `layer` both enables and
  // disables.
  static void MergeEnabledAndDisabled(tools::proto::v1::ToolConfig& composite,
                                      tools::proto::v1::ToolConfig& layer);

  // Enables, for each enabled entry, the first definition whose version
  // constraint its version satisfies. Throws std::invalid_argument for an
  // unreadable constraint.
  static void PostMerge(proto::v1::TorvyConfig& config);

  // Throws YamlParseException for ".torvy/torvy.yaml" with every problem.
  static void Validate(const proto::v1::TorvyConfig& config);
};

}  // namespace torvy::cli::config
