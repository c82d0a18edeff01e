// Validation of the merged `lint` section: every name it refers to, every
// linter definition and command, ignore paths and triggers. All problems are
// collected with their positions and thrown together.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/protobuf/yaml_hooks.h"

namespace torvy::cli::lint::proto::v1 {
class LinterDefinition;
}  // namespace torvy::cli::lint::proto::v1

namespace torvy::cli::config {
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1

class LintValidator {
 public:
  // Both must outlive the validator.
  LintValidator(const base::AbsolutePath& root,
                const proto::v1::TorvyConfig& config);

  // Validate()
  //
  // Throws YamlParseException for ".torvy/torvy.yaml" with every error; the
  // exception orders them by position.
  void Validate();

  // The message for a linter name that names no usable linter, or none.
  std::optional<std::string> CheckSupportedLinter(
      const std::string& name) const;

 private:
  struct EnabledLinter {
    std::string version;  // "SYSTEM" when the entry has none
    std::vector<std::string> packages;
  };
  struct MainTool {
    std::string linter;
    std::string version;
  };

  void CheckDefinition(const lint::proto::v1::LinterDefinition& definition,
                       int index);
  void CheckCommands(const lint::proto::v1::LinterDefinition& definition);
  void CheckTools(const lint::proto::v1::LinterDefinition& definition,
                  int index);
  void CheckIgnorePath(const google::protobuf::Message& ignore, int index,
                       const std::string& path);
  void AddError(const google::protobuf::Message& message, int field, int index,
                std::string text);

  const base::AbsolutePath& root_;
  const proto::v1::TorvyConfig& config_;

  std::set<std::string> file_types_;
  std::map<std::string, const lint::proto::v1::LinterDefinition*>
      definitions_by_name_;
  std::map<std::string, EnabledLinter> enabled_linters_;
  std::map<std::string, std::string> deprecated_linters_;
  std::set<std::string> download_names_;

  std::set<std::string> defined_tools_;
  std::map<std::string, int> tool_runtimes_;
  std::map<std::string, std::string> enabled_tools_;
  std::map<std::string, MainTool> main_tools_;
  std::vector<base::YamlError> errors_;
};

}  // namespace torvy::cli::config
