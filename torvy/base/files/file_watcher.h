// The receiver of the repository's file changes: the daemon's file monitor
// hands each batch of changes to every watcher it was given.
#pragma once

#include <string>
#include <vector>

namespace torvy::base {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // OnChanged()
  //
  // One batch of changes: paths modified and deleted (relative to the
  // repository root) and whether the repository's configuration changed.
  // Called on the monitor's thread; must not block for long.
  virtual void OnChanged(const std::vector<std::string>& modified,
                         const std::vector<std::string>& deleted,
                         bool config_changed) = 0;
};

}  // namespace torvy::base
