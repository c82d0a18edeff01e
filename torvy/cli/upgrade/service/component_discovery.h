// Finding newer versions of plugin sources, hermetic runtimes and tools for
// the daemon's upgrade service. Each discovery adds one task to a task
// manager; the task records what it finds in the maps it is given, which
// the caller reads once the task manager's batch has run.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/upgrade/upgrade_state.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvy::base {
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::tools::proto::v1 {
class ToolConfig;
}  // namespace torvy::cli::tools::proto::v1

namespace torvy::cli {

using NameSet = std::set<std::string>;

// The file upgrades are written to when the caller names none.
std::filesystem::path DefaultApplyToFile();

// IsNewerRelease()
//
// Whether the release `tag` is newer than the ref in use: by version order
// when both read as versions ("v1.2.0" and "1.2.0" are the same release),
// else whenever the texts differ.
bool IsNewerRelease(std::string_view tag, std::string_view ref);

// EnabledEntryLiesInApplyTo()
//
// Whether the first entry named `name` of the enabled list `field_number`
// of `section` (a repeated message field whose entries have a "name" with
// an optional "@version") was read from the file upgrades are written to:
// `apply_to` (relative to `repo_root`, or absolute) when given, else
// DefaultApplyToFile(). An entry read from an absolute path (a plugin's or
// user's file) only matches an `apply_to` naming exactly that file. False
// when the position is unknown, and (logged, naming the `kind` of entry)
// when no entry has the name.
bool EnabledEntryLiesInApplyTo(
    const google::protobuf::Message& section, int field_number,
    std::string_view kind, std::string_view name,
    const std::filesystem::path& repo_root,
    const std::optional<std::filesystem::path>& apply_to);

// ValidateToolApplyTo()
//
// EnabledEntryLiesInApplyTo() for the tools' enabled list.
bool ValidateToolApplyTo(const tools::proto::v1::ToolConfig& tools,
                         const std::filesystem::path& repo_root,
                         std::string_view tool,
                         const std::optional<std::filesystem::path>& apply_to);

// GetLatestPlugins()
//
// Adds the task that offers, for each plugin source named in `names` (all
// when empty), its repository's latest release when that is newer than the
// ref in use and accepts the running program (any program with
// `bypass_constraint`). An unreadable required version is an error; a
// look-up that failed goes to `lookup_failures` with its reason.
void GetLatestPlugins(
    context::AppContext& app, base::TaskManager& tasks, const NameSet& names,
    bool bypass_constraint,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& lookup_failures);

// GetLatestRuntimes()
//
// Adds the task that offers each enabled runtime (not held, not taken from
// the system) its known-good version when that is newer; a version that
// does not read records an error for that runtime alone.
void GetLatestRuntimes(
    context::AppContext& app, base::TaskManager& tasks, const NameSet& names,
    UpgradeState::Map<UpgradeState::UpgradeEntry>& upgrades,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors);

// GetLatestTools()
//
// Adds the task that offers explicitly enabled tools whose entry lies in
// the apply-to file a newer version or newer packages, and records the
// version to enable for named tools that are not enabled. A version that
// does not read records an error for that tool alone.
void GetLatestTools(context::AppContext& app, base::TaskManager& tasks,
                    const NameSet& names,
                    const std::optional<std::filesystem::path>& apply_to,
                    UpgradeState::SharedUpdater& tool_enables,
                    UpgradeState::Map<UpgradeState::ToolUpgradeEntry>& upgrades,
                    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors);

}  // namespace torvy::cli
