// Sandboxes of a linter run: a temporary directory of links to the tree
// the linter would otherwise see, so that a cached linter sees exactly the
// inputs its cache key covers, an in-place formatter rewrites copies
// instead of the repository's files, configuration files are linked beside
// it and a Node.js linter reaches its own node_modules. Most linters need
// none and run in the tree itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/commit_info.h"
#include "torvy/cli/lint/context/include_scanner.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::lint {

class LintContext;
class Linter;
struct LintAction;

// Where a linter runs. The directories go when this is destroyed.
struct Sandbox {
  // For a Node.js linter: holds the link "node_modules" and the sandbox.
  std::optional<base::AutoDeleteDir> node_parent;
  // Empty when there is no sandbox, or a kept one (see SandboxContext).
  std::optional<base::AutoDeleteDir> directory;
  // The linter's workspace: the sandbox with links resolved, else the base.
  base::AbsolutePath run_root = base::RootPath();
};

// What PrepareSandbox() needs of the run.
struct SandboxContext {
  // The repository root, its settings directories and the temporary root.
  const config::Paths* paths = nullptr;
  // "${runfiles}" and "${torvy_runfiles}" of `symlinks` entries.
  std::string runfiles;
  std::string torvy_runfiles;
  // Keep a snapshot sandbox for inspection: set only for verbose sessions a
  // user asked for, never for the daemon's own background sessions, which
  // would otherwise leave a directory behind at every lint.
  bool keep_snapshot = false;
  // Some target's inputs are not all known (its headers could not be
  // listed): no snapshot of the known inputs, the run sees the whole tree.
  bool whole_tree = false;
};

// Configuration files to link into a sandbox, by name, each with its source:
// relative to the base directory or absolute inside a plugin. The first
// entry of a name wins.
using ConfigLinks = std::vector<std::pair<std::string, std::filesystem::path>>;

// PrepareSandbox()
//
// Chooses and builds where `linter` runs `action` over `base` (the
// repository root or the upstream tree). A cacheable command gets a
// snapshot of the known inputs of `run_list`; an in-place command, one with
// configuration files to link or a Node.js linter gets a mirror of the whole
// tree. Copy-target commands get copies of their targets. Throws
// UserException for a bad plugin export or a link that would leave the
// sandbox, and the file-system error of a failed link or copy.
Sandbox PrepareSandbox(const Linter& linter, const LintAction& action,
                       const base::AbsolutePath& base,
                       const std::vector<const KnownInputs*>& run_list,
                       const SandboxContext& context);

// GetPluginExportedConfigToSymlink()
//
// The file a plugin exports under `name`; nothing when none does. Throws
// UserException "Invalid exported config {} with unknown plugin id {}" and
// "Exported config {} from plugin id {} does not exist".
std::optional<std::filesystem::path> GetPluginExportedConfigToSymlink(
    const LintContext& context, std::string_view name);

// LinkConfigs()
//
// Links each configuration file into `directory` under its name, unless
// something is already there. Throws UserException, naming `linter_name`,
// for a name whose link would land outside `directory`.
void LinkConfigs(const ConfigLinks& links, const base::AbsolutePath& base,
                 const std::filesystem::path& directory,
                 std::string_view linter_name);

// MakeSymlinks()
//
// Creates the definition's `symlinks` entries in `sandbox`, their template
// keys expanded; entries that cannot be expanded or whose link exists are
// logged and skipped. Throws UserException for a link path outside the
// sandbox.
void MakeSymlinks(const Linter& linter, const std::filesystem::path& sandbox,
                  const base::AbsolutePath& workspace,
                  const base::RelativePath& run_from,
                  const SandboxContext& context);

// MakeSandboxTree()
//
// A directory under `parent` mirroring `base` through links: the paths of
// the first three sets are left out, directories above any path of the
// four sets, and the directories of the fourth, are real and walked.
base::AutoDeleteDir MakeSandboxTree(const base::AbsolutePath& base,
                                    const PathSet& first, const PathSet& second,
                                    const PathSet& left_out,
                                    const PathSet& expanded,
                                    const std::filesystem::path& parent);

// CheckNodeModules()
//
// The check made before a linter runs from the repository's own
// node_modules: throws UserException "{} does not exist" for a missing
// `bin` ("node_modules/.bin" below the repository's directory).
void CheckNodeModules(const std::filesystem::path& bin);

}  // namespace torvy::cli::lint
