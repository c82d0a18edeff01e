/*
 * Splits configuration entries into name and version, joins them again, and sorts enable requests
 * by whether they name a version, refusing repeated names.
 */
#include "torvy/base/version/name_at_version.h"

#include <fmt/format.h>

#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"

namespace torvy::base {

NameAtVersion ParseNameAtVersion(std::string_view entry) {
  auto [name, version] = SplitOnce(entry, '@');
  // Checked on the version only, so "name!" without an "@" keeps its "!" in the name.
  bool exclamation = !version.empty() && version.back() == '!';
  if (exclamation) version.pop_back();
  return {std::move(name), std::move(version), exclamation};
}

std::optional<std::string> CheckDisabledEntryHasNoVersion(
    std::string_view entry) {
  if (entry.find('@') == std::string_view::npos) return std::nullopt;
  return fmt::format("disabled entry '{}' should not include a version", entry);
}

std::string JoinNameAtVersion(const std::string& name,
                              const std::string& version) {
  return version.empty() ? name : name + "@" + version;
}

EnableRequests SplitEnableRequests(const std::vector<std::string>& requests,
                                   std::string_view kind) {
  EnableRequests split;
  std::set<std::string> seen;
  for (const std::string& request : requests) {
    std::string name;
    if (request.find('@') != std::string::npos) {
      NameAtVersion parsed = ParseNameAtVersion(request);
      name = parsed.name;
      // Leaves an existing entry as it is; a repeated name is caught by the check below.
      split.versioned.try_emplace(name, std::move(parsed.version));
    } else {
      name = request;
      split.unversioned.insert(name);
    }
    if (!seen.insert(name).second) {
      ThrowUserException("Cannot enable multiple versions of the same {}: {}",
                         kind, name);
    }
  }
  return split;
}

}  // namespace torvy::base
