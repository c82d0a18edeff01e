// Files a linter's trigger under every pattern of its file types, and of the
// types they inherit, at any depth.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <string>
#include <vector>

#include "torvy/cli/lint/definition/shebang_set.h"
#include "torvy/cli/lint/definition/trigger_set.h"

namespace torvy::cli::lint {

struct FileType;

using FileTypesByName = absl::flat_hash_map<std::string, const FileType*>;

// AddFileTypeTriggers()
//
// For each type of `names`, in order: its file names, extensions and
// expressions into `file_triggers`, its interpreters into `shebangs`, then
// the same for its `inherit` list. Every pattern carries the name of the
// type that lists it. Throws std::out_of_range for an unknown name. The
// inherit lists must be free of cycles (the lint context refuses them).
void AddFileTypeTriggers(const FileTypesByName& file_types,
                         const std::vector<std::string>& names,
                         TriggerSet<TriggerEntry>& file_triggers,
                         ShebangSet& shebangs,
                         const std::shared_ptr<const Trigger3>& trigger);

// FindInheritanceCycle()
//
// The names of the first cycle of `inherit` lists met, starting and ending
// with the same type ("a", "b", "a"); empty when there is none. Inherited
// names that are not in `file_types` are not followed.
std::vector<std::string> FindInheritanceCycle(
    const std::vector<FileType>& types, const FileTypesByName& file_types);

}  // namespace torvy::cli::lint
