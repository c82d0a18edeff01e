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

// Whether a file of `extension` in any case is of its type: an extension
// written in lower case stands for its upper-case spellings too (UP.SH is a
// shell script to every shell and linter), unless some type spells it with
// capitals of its own (a type of ".C" files is not one of ".c" files).
bool MatchesAnyCase(std::string_view extension,
                    const FileTypesByName& file_types) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (std::any_of(extension.begin(), extension.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; }) ||
      std::none_of(extension.begin(), extension.end(),
                   [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  for (const auto& [name, type] : file_types) {
    if (type == nullptr) continue;
    for (const std::string& other : type->extensions) {
      if (other != extension && other.size() == extension.size() &&
          std::equal(other.begin(), other.end(), extension.begin(),
                     [&](char a, char b) { return lower(a) == b; })) {
        return false;
      }
    }
  }
  return true;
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
      const std::string glob = fmt::format("**/*.{}", Quote(extension));
      if (!MatchesAnyCase(extension, file_types)) {
        file_triggers.AddGlob(glob, entry);
      } else if (std::optional<std::string> expression =
                     GlobTriggerExpression(glob)) {
        file_triggers.AddRegex("(?i)" + *expression, entry);
      }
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
