// The set-up functions of the command families that the command tree
// registers itself: each adds its commands, options and callbacks to the
// given command. Callbacks keep references to the application context and
// the exit code, which outlive the tree.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace YAML {
class Node;
}  // namespace YAML

namespace torvy::cli {
namespace context {
class AppContext;
}  // namespace context

// `config` with `share`, `hide` and `print`.
void SetupCliConfig(context::AppContext& context, CLI::App& root,
                    int& exit_code);

// `print-config`, the same handler as `config print`.
void SetupCliPrintConfig(context::AppContext& context, CLI::App& root,
                         int& exit_code);

// `get-identity` and `get-identities`.
void SetupCliTelemetry(context::AppContext& context, CLI::App& root);

// `deinit`: unhooks the git hooks, restores the git exclude file, stops the
// daemon and deletes the repository cache and `.torvy`, after a question
// unless "--yes".
void SetupCliDeinit(context::AppContext& context, CLI::App& root,
                    int& exit_code);

// ShareNotifyDocument()
//
// The action output that `config share --notify` prints for a result of
// the single-player check (0: the configuration is hidden).
YAML::Node ShareNotifyDocument(int single_player_result);

// IdentitiesJson()
//
// The compact JSON object of `get-identities`.
std::string IdentitiesJson(std::string_view mixpanel, std::string_view segment,
                           const std::string* torvy_id);

namespace lint {
// `upload-linter-versions`, hidden: sends validated linter versions to the
// backend with an API token.
void SetupCliUploadLinters(context::AppContext& context, CLI::App& root,
                           int& exit_code);

// `generate-compile-commands`, hidden: writes compile_commands.json for a
// Bazel workspace.
void SetupCliGenerateCompileCommands(context::AppContext& context,
                                     CLI::App& root);
}  // namespace lint

namespace ci_debugger {
// `breakpoint`, hidden, with `retry`, `getexit`, `continue`, `setexit` and
// `download`: wraps a CI step in a breakpoint.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);
}  // namespace ci_debugger

namespace mergequeue {
// `merge` with `status`, `cancel`, `pause` and `resume`: the backend's
// merge queue.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);
}  // namespace mergequeue

namespace plugin {
// `plugins` with `add`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);
}  // namespace plugin

namespace version {
// The program's version as a semantic version's text ("1.22.2").
std::string VersionText();
// `version`, which ends the run with the version as soon as it is parsed.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);
}  // namespace version

}  // namespace torvy::cli
