// The configuration side of the `lint` section: its YAML hooks, the merge of
// the enabled and disabled lists of two layers, and their resolution into
// the linter definitions and the tools those linters need.
#pragma once

namespace torvy::base {
struct YamlParser;
struct YamlValidator;
}  // namespace torvy::base

namespace torvy::cli::lint::proto::v1 {
class LintConfig;
}  // namespace torvy::cli::lint::proto::v1

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

class Lint {
 public:
  // AddHandler()
  //
  // Registers the short forms of `enabled` entries and the checks of
  // `disabled` entries, linter names (no runtime names) and command version
  // ranges. Both registries must outlive the parse.
  static void AddHandler(base::YamlParser& parser,
                         base::YamlValidator& validator);

  // MergeEnabledAndDisabled()
  //
  // Combines the lists of `higher` into those of `lower`. Throws
  // YamlParseException when `higher` both enables and disables a linter.
  static void MergeEnabledAndDisabled(lint::proto::v1::LintConfig& lower,
                                      lint::proto::v1::LintConfig& higher);

  // CheckEnabledAndDisabled()
  //
  // Sets each definition's unwritten `enabled`/`disabled` from the lists and
  // settles `main_tool` and `tools`. Throws UserException for a linter both
  // enabled and disabled, or when the older `linters` key is still in use.
  static void CheckEnabledAndDisabled(proto::v1::TorvyConfig& config);

  // EnableLinterTools()
  //
  // Enables the main and dependency tools of the enabled linters with the
  // linters' versions and packages. Running it again changes nothing.
  static void EnableLinterTools(proto::v1::TorvyConfig& config);
};

}  // namespace torvy::cli::config
