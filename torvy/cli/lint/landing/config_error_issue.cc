/*
 * Converts a YAML error into a landing-state issue. The position decides the form: a file inside
 * the repository fills the issue's file, line and column, and anything else moves the position
 * into the message.
 */
#include "torvy/cli/lint/landing/config_error_issue.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/protobuf/yaml_position.h"

namespace torvy::cli::lint {
namespace {

// The path as a repository path, or nothing when it leaves the repository.
std::optional<base::RelativePath> InRepository(
    const base::YamlPosition& position) {
  if (position.error || position.file.empty()) return std::nullopt;
  const std::filesystem::path path(position.file);
  if (path.is_absolute()) return std::nullopt;
  const std::filesystem::path normal = path.lexically_normal();
  // Normalizing first exposes hidden climbs: "a/../../x" becomes "../x" and is refused, while
  // "a/../b" becomes "b" and passes.
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  return base::RelativePath(path);
}

// Clamps before the cast, since -1 would otherwise turn into a huge unsigned line number.
uint64_t NonNegative(int32_t value) {
  return static_cast<uint64_t>(std::max<int32_t>(value, 0));
}

}  // namespace

LandingState::FileIssue MakeConfigErrorIssue(const base::YamlError& error) {
  LandingState::FileIssue issue;
  if (std::optional<base::RelativePath> file = InRepository(error.position)) {
    issue.file = *file;
    issue.line = NonNegative(error.position.line);
    issue.column = NonNegative(error.position.column);
    issue.message = error.message;
  } else {
    issue.message =
        base::detail::PrefixWithPosition(error.position, error.message);
  }
  issue.linter = "torvy";
  issue.code = "config-error";
  issue.level = Level::kHigh;
  // Copied after both branches, so it follows the file whichever was taken.
  issue.target_path = issue.file;
  return issue;
}

}  // namespace torvy::cli::lint
