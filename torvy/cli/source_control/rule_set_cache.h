// A per-file cache of compiled rule files (attribute and ignore rules): each
// file is compiled once and again only after its modification time changes.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::source_control {

// RuleSetCache
//
// `Set` is built as Set(root, directory, file) and is immutable afterwards,
// so callers share it without locking. Entries are never removed.
template <typename Set>
class RuleSetCache {
 public:
  explicit RuleSetCache(base::AbsolutePath root) : root_(std::move(root)) {}

  // GetOrLoad()
  //
  // The rules of `file`, which apply to `directory`; nothing when the file
  // does not exist. Throws what building the set throws; a set that failed
  // to build is tried again on the next lookup.
  std::shared_ptr<const Set> GetOrLoad(const std::filesystem::path& directory,
                                       const std::filesystem::path& file) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) {
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = entries_.find(file.native());
    if (it != entries_.end() && it->second.modified == modified) {
      return it->second.set;
    }
    auto set = std::make_shared<const Set>(root_, directory, file);
    entries_[file.native()] = Entry{modified, set};
    return set;
  }

  const base::AbsolutePath& root() const { return root_; }

 private:
  struct Entry {
    std::filesystem::file_time_type modified;
    std::shared_ptr<const Set> set;
  };

  base::AbsolutePath root_;
  std::mutex mutex_;
  absl::flat_hash_map<std::string, Entry> entries_;
};

// IsStrictlyBelow()
//
// Whether `path` lies below `directory` ("." holds every path but itself);
// sets `relative` to the path relative to the directory.
bool IsStrictlyBelow(const base::RelativePath& path,
                     const base::RelativePath& directory,
                     std::string_view& relative);

}  // namespace torvy::cli::source_control
