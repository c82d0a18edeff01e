// Something told about each batch of changes to the repository's files.
#pragma once

#include <string>
#include <vector>

namespace torvy::base {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual void OnChanged(const std::vector<std::string>& modified,
                         const std::vector<std::string>& deleted,
                         bool config_updated) = 0;
};

}  // namespace torvy::base
