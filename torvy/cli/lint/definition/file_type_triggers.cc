#include "torvy/cli/lint/definition/file_type_triggers.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "torvy/cli/lint/definition/lint_settings.h"

namespace torvy::cli::lint {
namespace {

std::string Quote(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

// Depth-first walk; `path` holds the types being visited.
bool Visit(const FileType& type, const FileTypesByName& file_types,
           absl::flat_hash_map<std::string, int>& state,
           std::vector<std::string>& path) {
  state[type.name] = 1;
  path.push_back(type.name);
  for (const std::string& name : type.inherit) {
    auto it = file_types.find(name);
    if (it == file_types.end()) continue;
    const int seen = state.contains(name) ? state[name] : 0;
    if (seen == 1) {
      auto start = std::find(path.begin(), path.end(), name);
      path.erase(path.begin(), start);
      path.push_back(name);
      return true;
    }
    if (seen == 0 && Visit(*it->second, file_types, state, path)) return true;
  }
  path.pop_back();
  state[type.name] = 2;
  return false;
}

}  // namespace

void AddFileTypeTriggers(const FileTypesByName& file_types,
                         const std::vector<std::string>& names,
                         TriggerSet<TriggerEntry>& file_triggers,
                         ShebangSet& shebangs,
                         const std::shared_ptr<const Trigger3>& trigger) {
  for (const std::string& name : names) {
    const FileType& type = *file_types.at(name);
    const TriggerEntry entry{type.name, trigger, 0, 0};
    for (const std::string& filename : type.filenames) {
      file_triggers.AddFilename(filename, entry);
    }
    for (const std::string& extension : type.extensions) {
      file_triggers.AddGlob(fmt::format("**/*.{}", Quote(extension)), entry);
    }
    for (const std::string& regex : type.regexes) {
      file_triggers.AddRegex(regex, entry);
    }
    for (const std::string& interpreter : type.shebangs) {
      shebangs.Add(InterpreterLinePattern(interpreter), {type.name, trigger});
    }
    AddFileTypeTriggers(file_types, type.inherit, file_triggers, shebangs,
                        trigger);
  }
}

std::vector<std::string> FindInheritanceCycle(
    const std::vector<FileType>& types, const FileTypesByName& file_types) {
  absl::flat_hash_map<std::string, int> state;
  std::vector<std::string> path;
  for (const FileType& type : types) {
    // Later definitions of a name are not the ones in use.
    auto it = file_types.find(type.name);
    if (it == file_types.end() || it->second != &type) continue;
    if (state.contains(type.name)) continue;
    if (Visit(type, file_types, state, path)) return path;
  }
  return {};
}

}  // namespace torvy::cli::lint
