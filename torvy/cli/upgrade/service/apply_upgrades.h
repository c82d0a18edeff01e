// Applying the upgrades a client chose: one text edit of the configuration
// file (the program's pinned version, runtimes that new linters and tools
// need, linters, tools, plugin sources, runtimes, in that order), then the
// recommended configuration files of newly enabled linters copied into the
// repository. What was written, and what failed, is the answer.
//
// Example:
//   const std::filesystem::path target =
//       ResolveApplyTarget(*app.paths, std::nullopt);
//   pb::ApplySpecifiedUpgradesResponse response =
//       ApplyUpgrades(app, request, target);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli::config {
struct Paths;
namespace proto::v1 {
class TorvyConfig;
}  // namespace proto::v1
}  // namespace torvy::cli::config

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::upgrade::proto::v1 {
class ApplySpecifiedUpgradesRequest;
class ApplySpecifiedUpgradesResponse;
}  // namespace torvy::cli::upgrade::proto::v1

namespace torvy::cli::upgrade::self_update {
struct ReleaseSite;
}  // namespace torvy::cli::upgrade::self_update

namespace torvy::cli {

inline constexpr std::string_view kCliUpgradeFailed =
    "Failed to upgrade torvy. Invalid 'torvy.yaml', existing version or "
    "sha256s not found.";
inline constexpr std::string_view kRuntimeEnablesFailed =
    "Could not apply runtime enables to .torvy/torvy.yaml";
inline constexpr std::string_view kLinterUpgradesFailed =
    "Could not apply linter upgrades to .torvy/torvy.yaml";
inline constexpr std::string_view kToolUpgradesFailed =
    "Could not apply tool upgrades to .torvy/torvy.yaml";

// An `apply_to` that does not name a file inside the repository.
class InvalidApplyTarget : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ResolveApplyTarget()
//
// The file to edit: .torvy/torvy.yaml, or `apply_to` (relative to the
// repository root, or absolute) with links and ".." resolved. Throws
// InvalidApplyTarget unless that is an existing regular file inside the
// repository: the daemon's callers must not make it edit other files.
std::filesystem::path ResolveApplyTarget(
    const config::Paths& paths, const std::optional<std::string>& apply_to);

// What the configuration edit needs besides the requested upgrades.
struct EditOptions {
  bool bleeding_edge = false;
  bool use_powershell_launcher = false;
  // The merged configuration before the edit; may be null.
  const config::proto::v1::TorvyConfig* config = nullptr;
  std::filesystem::path repo_root;
  // Asked only when the program's own upgrade is requested.
  std::function<upgrade::self_update::ReleaseSite()> release_site;
};

// EditConfigText()
//
// The configuration text with every requested upgrade applied, recording in
// `applied` what each step wrote and the error of a step that failed; a
// failed step yields nothing, and the steps after it do not run. Throws
// when a requested entry lacks a version its step needs, a version is not
// a plain word, or the configuration with new linters and tools does not
// validate.
std::optional<std::string> EditConfigText(const std::string& text,
                                          const UpgradeState& requested,
                                          UpgradeState& applied,
                                          const EditOptions& options);

// WriteLinterConfigs()
//
// Copies the recommended configuration file of each linter in
// `applied.check_enables` that names one, when it lies inside the plugin
// that defines the linter (`torvy`, may be null, knows which), and leaves in
// `config_file` the path written, relative to the repository root.
void WriteLinterConfigs(const config::Paths& paths,
                        const context::TorvyContext* torvy,
                        UpgradeState& applied);

// ApplyUpgrades()
//
// Edits `target` (from ResolveApplyTarget()) under the configuration lock
// and copies the linter configuration files once it is written. When the
// file is not written the answer carries only the errors, and
// `updated_torvy_yaml` is false.
upgrade::proto::v1::ApplySpecifiedUpgradesResponse ApplyUpgrades(
    context::AppContext& app,
    const upgrade::proto::v1::ApplySpecifiedUpgradesRequest& request,
    const std::filesystem::path& target);

}  // namespace torvy::cli
