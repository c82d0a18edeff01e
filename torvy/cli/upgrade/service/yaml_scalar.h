// Rewriting one scalar of YAML text where the parser found it, so that the
// rest of the text stays byte for byte. Shared by the upgrade edits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}  // namespace YAML

namespace torvy::cli {

// RewriteScalar()
//
// `text` with the scalar `node` (parsed from `text`) replaced by `value`,
// inside its quotes when it has them. Nothing when the text at the node's
// position does not spell its value (escapes, folded lines), so that only
// what was found is changed.
std::optional<std::string> RewriteScalar(const std::string& text,
                                         const YAML::Node& node,
                                         std::string_view value);

// RewriteScalarAt()
//
// As RewriteScalar() for a scalar whose value `old` starts (or whose quote
// starts) at byte `offset` of `text`.
std::optional<std::string> RewriteScalarAt(const std::string& text,
                                           size_t offset, std::string_view old,
                                           std::string_view value);

// CheckPlainVersion()
//
// Throws std::runtime_error unless `version` is a non-empty word of
// letters, digits and ".+-_~^=<>*/", which stays one plain scalar where it
// is written. Versions come from the daemon's callers.
void CheckPlainVersion(std::string_view name, std::string_view version);

}  // namespace torvy::cli
