// Which file-triggered actions a batch of changed paths starts: each
// trigger's glob, anchored at the repository root, is compiled once per
// process and searched in every modified path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/actions/action_registry.h"

namespace torvy::cli::actions {

// GlobMatchesPath()
//
// Whether the repository-relative `path` matches the file-trigger `glob`.
// The compiled glob is cached for the process. Throws std::runtime_error
// for a glob ending in a lone backslash; a glob that compiles to an
// invalid expression never matches.
bool GlobMatchesPath(const std::string& glob, std::string_view path);

// One run a batch starts: an action and its matching paths, in report order.
struct FileTriggerGroup {
  Action action;
  std::vector<std::string> paths;
};

// GroupFileTriggers()
//
// The runs that `modified` starts under the file triggers of `registry`:
// one group per action name that some path matches, in the order the
// groups first matched.
std::vector<FileTriggerGroup> GroupFileTriggers(
    const ActionRegistry& registry, const std::vector<std::string>& modified);

}  // namespace torvy::cli::actions
