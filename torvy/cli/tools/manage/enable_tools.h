// Enabling tools by line edits of .torvy/torvy.yaml, so that the file's
// comments and every other entry stay.
//
//   EnableToolsResult result = EnableTools(context, {"greet@1.2", "node"});
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::tools::manage {

struct UpdatedToolVersion {
  std::string name;
  std::string old_version;
  std::string new_version;
  bool operator==(const UpdatedToolVersion&) const = default;
};

struct EnableToolsResult {
  // (name, version): new tools sorted, then runtime tools in definition
  // order. The version may be empty.
  std::vector<std::pair<std::string, std::string>> enabled;
  std::vector<UpdatedToolVersion> updated;
  // Sorted.
  std::vector<std::string> already_enabled;
  // Sorted.
  std::vector<std::string> undefined;
};

// EnableTools()
//
// Enables the requested tools ("name" or "name@version") in the repository's
// configuration file in one edit, so that a failure leaves the file as it
// was. Undefined names are reported, not refused. Throws UserException for
// an empty list, a name given twice, a runtime tool of a disabled runtime
// and a failed edit.
EnableToolsResult EnableTools(context::AppContext& context,
                              const std::vector<std::string>& requests);

}  // namespace torvy::cli::tools::manage
