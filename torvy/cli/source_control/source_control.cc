#include "torvy/cli/source_control/source_control.h"

#include <stdexcept>

namespace torvy::cli::source_control {

PathSet ListExistingFiles(SourceControl& source_control,
                          const std::vector<base::RelativePath>& directories,
                          const std::vector<base::RelativePath>& files) {
  std::unique_ptr<Commit> head = source_control.GetHeadCommit();
  if (!head) throw std::runtime_error("HEAD does not name a commit");
  PathSet found;
  FileStatusSets sets;
  sets.added = &found;
  sets.modified = &found;
  sets.unmodified = &found;
  sets.untracked = &found;
  head->GetTree()->GetStatusFiles(directories, files, sets);
  return found;
}

}  // namespace torvy::cli::source_control
