// The command-line options that `check` and `fmt` share, bound to the
// run's options record (definition/client_options.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/cli/lint/definition/client_options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace torvy::base {
class OptionsValidator;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

// GitIndexFileOf()
//
// The index file a run reads: --index-file, else for --index the one that
// GIT_INDEX_FILE names, as git does (in a commit hook that is the index
// about to be committed, never the repository's own), else nothing.
// Throws OptionsValidator::ValidationError when GIT_INDEX_FILE names
// nothing.
std::optional<std::filesystem::path> GitIndexFileOf(
    const ClientOptions& options);

// The mode of a run: kAnalyze when `analyze` is set, else kCI when `ci` is.
RunMode GetRunMode(const ClientOptions& options);

// SetupCliCommon()
//
// Adds the options that `check` and `fmt` share to `app`, bound to
// `options`, and registers their exclusions with `validator`. `verb`
// ("check" or "format") goes into the help of --all and of the paths.
// Returns the -y,--fix option, which `fmt` removes again.
CLI::Option* SetupCliCommon(const std::shared_ptr<ClientOptions>& options,
                            std::string_view verb, context::AppContext& context,
                            CLI::App& app, base::OptionsValidator& validator);

// ExcludeToFilter()
//
// The --filter text of an --exclude value: every entry prefixed with "-".
std::string ExcludeToFilter(std::string_view exclude);

}  // namespace torvy::cli::lint
