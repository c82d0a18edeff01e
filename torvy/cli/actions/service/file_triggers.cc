/*
 * Checks each modified path against the file triggers of the registry and gathers the hits into
 * one group per action name. Matching goes through a process-wide cache of compiled globs behind a
 * mutex: the first use of a glob compiles it, later uses share the result. The grouping itself
 * works on local containers.
 */
#include "torvy/cli/actions/service/file_triggers.h"

#include <absl/container/flat_hash_map.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "torvy/base/files/glob.h"

namespace torvy::cli::actions {
namespace {

// The compiled globs of the process; entries are never removed, so the
// expressions may be used outside the mutex.
struct GlobCache {
  std::mutex mutex;
  absl::flat_hash_map<std::string, std::shared_ptr<const RE2>> compiled;
};

// Allocated once and not deleted, so threads still running at process exit can go on using it.
GlobCache& TriggerGlobCache() {
  static GlobCache* cache = new GlobCache();
  return *cache;
}

std::shared_ptr<const RE2> CompiledGlob(const std::string& glob) {
  GlobCache& cache = TriggerGlobCache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.compiled.find(glob);
  if (it != cache.compiled.end()) return it->second;
  // Compiling under the lock lets racing callers build a new glob once. If the conversion throws,
  // nothing is cached and the guard releases the mutex.
  auto regex = std::make_shared<const RE2>(base::AnchoredGlobToRegex(glob));
  cache.compiled.emplace(glob, regex);
  return regex;
}

}  // namespace

bool GlobMatchesPath(const std::string& glob, std::string_view path) {
  const std::shared_ptr<const RE2> regex = CompiledGlob(glob);
  return regex->ok() && RE2::PartialMatch(path, *regex);
}

std::vector<FileTriggerGroup> GroupFileTriggers(
    const ActionRegistry& registry, const std::vector<std::string>& modified) {
  std::vector<FileTriggerGroup> groups;
  absl::flat_hash_map<std::string, size_t> group_of;
  for (const std::string& path : modified) {
    for (const auto& [position, actions] : registry.file_triggers()) {
      for (const Action& action : actions) {
        const auto* trigger = std::get_if<FileTrigger>(&action.trigger);
        if (trigger == nullptr || !GlobMatchesPath(trigger->pattern, path)) {
          continue;
        }
        // groups.size() is the index the new group is about to get; an index, unlike a pointer,
        // stays valid when push_back moves the groups.
        auto [it, inserted] = group_of.emplace(action.name, groups.size());
        if (inserted) groups.push_back({action, {}});
        groups[it->second].paths.push_back(path);
      }
    }
  }
  return groups;
}

}  // namespace torvy::cli::actions
