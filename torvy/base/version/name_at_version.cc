#include "torvy/base/version/name_at_version.h"

#include <fmt/format.h>

#include <utility>

#include "torvy/base/strings/strings.h"

namespace torvy::base {

NameAtVersion ParseNameAtVersion(std::string_view entry) {
  auto [name, version] = SplitOnce(entry, '@');
  bool exclamation = !version.empty() && version.back() == '!';
  if (exclamation) version.pop_back();
  return {std::move(name), std::move(version), exclamation};
}

std::optional<std::string> CheckDisabledEntryHasNoVersion(
    std::string_view entry) {
  if (entry.find('@') == std::string_view::npos) return std::nullopt;
  return fmt::format("disabled entry '{}' should not include a version", entry);
}

}  // namespace torvy::base
