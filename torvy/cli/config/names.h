// Checks of the names and versions that configuration sections share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::config {

// The file that errors of the merged configuration name.
inline constexpr std::string_view kTorvyYaml = ".torvy/torvy.yaml";

// ValidateConfigName()
//
// Linter names and action ids: the text after the first "." (when there is
// text after it), else the whole value, must be made of A-Z, a-z, 0-9, "-"
// and "_" and not be empty. The message names `kind`, not the value.
std::optional<std::string> ValidateConfigName(std::string_view kind,
                                              std::string_view value);

// CheckSafeName()
//
// Names and versions that become file names, directories or URL parts must
// not reach outside their place: no "/", "\" or NUL, not "." or "..", and no
// leading "-" (which a tool would read as an option). An empty value passes;
// the callers check emptiness in their own words.
std::optional<std::string> CheckSafeName(std::string_view kind,
                                         std::string_view value);

// RuntimeTypeName()
//
// The configuration name of a runtime type: the enum value's name without
// "RUNTIME_TYPE_", lower-cased ("node", "git_bash", "unspecified").
std::string RuntimeTypeName(int runtime_type);

// IsRuntimeTypeName()
//
// Whether the codec's enum lookup reads `name` as a runtime type.
bool IsRuntimeTypeName(const std::string& name);

}  // namespace torvy::cli::config
