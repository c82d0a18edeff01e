/*
 * Applies a set of requested upgrades to a config file and reports the outcome. ResolveApplyTarget
 * picks and checks the file, and ApplyUpgrades then has EditConfigText transform its text in
 * memory, one kind of upgrade after another. The steps share an `applied` state that collects
 * successes and errors. After a successful write, WriteLinterConfigs adds the recommended config
 * files and the state becomes the response; otherwise just its errors are returned.
 */
#include "torvy/cli/upgrade/service/apply_upgrades.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <system_error>
#include <utility>

#include "torvy/base/files/path_utils.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/linter_metadata.h"
#include "torvy/cli/upgrade/proto/v1/service.pb.h"
#include "torvy/cli/upgrade/self_update/self_update.h"
#include "torvy/cli/upgrade/service/apply_components.h"
#include "torvy/cli/upgrade/service/apply_plugins.h"

namespace fs = std::filesystem;

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

UpgradeState::UpgradeErrorEntry ErrorOf(std::string_view message) {
  return {.error_message = std::string(message)};
}

// A step that yielded nothing: logged, its error recorded (an earlier
// error under the same key stays).
std::nullopt_t Failed(
    const char* log_line,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors, const char* key,
    std::string_view message) {
  // The nullopt_t result converts to the caller's empty optional, so a step can log, record and
  // leave in one return statement.
  spdlog::error("{}", log_line);
  errors.try_emplace(key, ErrorOf(message));
  return std::nullopt;
}

// The state as it stands when nothing was written: its errors only.
UpgradeState ErrorsOnly(const UpgradeState& state) {
  // Steps that ran before a failure have already recorded their upgrades in the state, and copying
  // it whole would report changes that never reached the file. A new error field has to be copied
  // here too.
  UpgradeState errors;
  errors.plugin_errors = state.plugin_errors;
  errors.check_errors = state.check_errors;
  errors.runtime_errors = state.runtime_errors;
  errors.tool_errors = state.tool_errors;
  errors.cli_error = state.cli_error;
  return errors;
}

}  // namespace

fs::path ResolveApplyTarget(const config::Paths& paths,
                            const std::optional<std::string>& apply_to) {
  // The default path is returned without the checks below, so it need not exist yet.
  if (!apply_to) return paths.settings_dir / "torvy.yaml";
  if (apply_to->empty()) {
    throw InvalidApplyTarget("apply_to names no file");
  }
  std::error_code error;
  // Both paths are made canonical so that the comparison sees real locations: a link inside the
  // repository that points outside it is refused.
  const fs::path root = fs::canonical(paths.repo_root, error);
  if (error) {
    throw InvalidApplyTarget(fmt::format("The repository root {} is missing",
                                         paths.repo_root.native()));
  }
  // An absolute path replaces the root, as joining does.
  const fs::path file = fs::canonical(paths.repo_root / *apply_to, error);
  if (error) {
    throw InvalidApplyTarget(fmt::format("'{}' does not exist", *apply_to));
  }
  const fs::path relative = file.lexically_relative(root);
  // The comparison goes by path components, not by characters: against root /repo, the file
  // /repo2/a.yaml becomes ../repo2/a.yaml and is refused. The result is empty when no relative
  // path exists, as between two Windows drives. The root itself gives "." and passes here, but
  // fails the regular file check.
  if (relative.empty() || *relative.begin() == "..") {
    throw InvalidApplyTarget(
        fmt::format("'{}' is not in the repository", *apply_to));
  }
  if (!fs::is_regular_file(file, error)) {
    throw InvalidApplyTarget(fmt::format("'{}' is not a file", *apply_to));
  }
  return file;
}

std::optional<std::string> EditConfigText(const std::string& original,
                                          const UpgradeState& requested,
                                          UpgradeState& applied,
                                          const EditOptions& options) {
  // The steps work on a copy, each taking the text the previous one produced. Returning nullopt
  // drops all of it, including edits that succeeded.
  std::string text = original;
  if (requested.cli_upgrade) {
    std::optional<std::string> pinned = upgrade::self_update::ApplyCliUpgrade(
        text, options.bleeding_edge, options.use_powershell_launcher,
        *requested.cli_upgrade, applied.cli_upgrade, applied.launcher_record,
        options.release_site ? options.release_site()
                             : upgrade::self_update::DefaultReleaseSite());
    if (!pinned) {
      spdlog::error("Failed to apply cli upgrade");
      // An error already set by the step is kept, as it may say more than the general message.
      if (!applied.cli_error) applied.cli_error = ErrorOf(kCliUpgradeFailed);
      return std::nullopt;
    }
    text = std::move(*pinned);
  }
  // Enabling a linter or a tool goes through the runtime step first, then through its own step
  // below.
  const bool enables =
      !requested.check_enables.empty() || !requested.tool_enables.empty();
  if (enables) {
    std::optional<std::string> with_runtimes = ApplyRuntimeEnables(
        text, requested, applied, options.config, options.repo_root);
    if (!with_runtimes) {
      return Failed("Failed to apply runtime enable(s)", applied.check_errors,
                    "linters", kRuntimeEnablesFailed);
    }
    text = std::move(*with_runtimes);
  }
  if (!requested.check_upgrades.empty() || !requested.check_enables.empty()) {
    std::optional<std::string> linted =
        ApplyLinterUpgrades(std::move(text), requested, applied);
    if (!linted) {
      return Failed("Failed to apply linter upgrade(s)", applied.check_errors,
                    "linters", kLinterUpgradesFailed);
    }
    text = std::move(*linted);
  }
  if (!requested.tool_upgrades.empty() || !requested.tool_enables.empty()) {
    std::optional<std::string> tooled =
        ApplyToolUpgrades(std::move(text), requested, applied);
    if (!tooled) {
      return Failed("Failed to apply tool upgrade(s)", applied.tool_errors,
                    "tools", kToolUpgradesFailed);
    }
    text = std::move(*tooled);
  }
  // This step has no empty result: a source that is not found leaves the text as it was, and a bad
  // ref leaves this function as an exception.
  if (!requested.plugin_upgrades.empty()) {
    text = ApplyPluginUpgrades(std::move(text), requested.plugin_upgrades,
                               applied.plugin_upgrades);
  }
  if (!requested.runtime_upgrades.empty()) {
    text = ApplyRuntimeUpgrades(std::move(text), requested, applied);
  }
  spdlog::info("Applying upgrade changes to torvy.yaml");
  return text;
}

void WriteLinterConfigs(const config::Paths& paths,
                        const context::TorvyContext* torvy,
                        UpgradeState& applied) {
  int written = 0;
  for (auto& [name, entry] : applied.check_enables) {
    // An entry with neither field has no config to write and is left as it is.
    if (!entry.config_file && !entry.config_name) continue;
    lint::RecommendedConfig recommended{.plugin_config = entry.config_file};
    if (entry.config_name) recommended.other_config = *entry.config_name;
    if (torvy != nullptr) {
      try {
        recommended.plugin_dir = torvy->TryGetPluginDirForLinter(name);
      } catch (const std::out_of_range&) {
        // No plugin defines the linter: it has nothing to recommend.
      }
    }
    const std::optional<fs::path> copied =
        lint::DumpRecommendedConfig(paths, recommended);
    // Until here the fields describe the recommended config; from here on config_file is the path
    // of the file written. Clearing both first means that an entry for which nothing was copied
    // reports no file.
    entry.config_file.reset();
    entry.config_name.reset();
    if (copied) {
      entry.config_file = base::ResolvePath(paths.repo_root, *copied).second;
      ++written;
    }
  }
  spdlog::info("Detected {} {} to write", written,
               written == 1 ? "config" : "configs");
}

pb::ApplySpecifiedUpgradesResponse ApplyUpgrades(
    context::AppContext& app, const pb::ApplySpecifiedUpgradesRequest& request,
    const fs::path& target) {
  UpgradeState requested;
  // Without upgrades the request stays empty, and EditConfigText returns the text unchanged.
  if (request.has_upgrades()) requested.FromUpgradeSet(request.upgrades());
  UpgradeState applied;
  pb::ApplySpecifiedUpgradesResponse response;
  response.set_updated_torvy_yaml(true);

  // Both are taken before the edit, which holds the lock they need.
  const std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  const std::shared_ptr<context::TorvyContext> torvy = app.TryGetTorvyContext();
  // Holds a bare pointer to the config, so the shared pointer above must outlive the edit.
  const EditOptions options{
      .bleeding_edge = request.bleeding_edge(),
      .use_powershell_launcher = request.use_powershell_launcher(),
      .config = config.get(),
      .repo_root = app.paths->repo_root};

  // Stays false when the edit throws, so exceptions and refused edits share the failure path
  // below.
  bool written = false;
  try {
    written = app.TryEditConfigYaml(target, [&](const std::string& text) {
      return EditConfigText(text, requested, applied, options);
    });
  } catch (const std::exception& e) {
    // A file that cannot be read is a failed edit like any other.
    spdlog::warn("Could not read {} to edit it: {}", target.native(), e.what());
  }
  if (!written) {
    spdlog::warn("Failed to update {}", target.native());
    response.set_updated_torvy_yaml(false);
    ErrorsOnly(applied).ToUpgradeResult(*response.mutable_result());
    return response;
  }
  // Runs after the write, so that no config files appear for linters the file does not enable, and
  // before the conversion, because it changes the config_file values that the response reports.
  WriteLinterConfigs(*app.paths, torvy.get(), applied);
  applied.ToUpgradeResult(*response.mutable_result());
  return response;
}

}  // namespace torvy::cli
