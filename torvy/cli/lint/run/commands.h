// The registration of `check` (with its subcommands and the hidden
// top-level commands that come with it), `fmt` and `format-stdin` on the
// root command.
#pragma once

#include <memory>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {
class OptionsValidator;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli::lint {

struct ClientOptions;

// SetupCliCheck()
//
// Adds `check`, its options and subcommands, and `format-stdin`. Returns the
// options record of `check`; the callbacks hold their own references to it.
std::shared_ptr<ClientOptions> SetupCliCheck(
    context::AppContext& context, CLI::App& root,
    base::OptionsValidator& validator, int& exit_code,
    const std::shared_ptr<process::Options>& daemon_options);

// SetupCliFmt()
//
// Adds `fmt`, which applies formatters' changes without prompting.
void SetupCliFmt(context::AppContext& context, CLI::App& root,
                 base::OptionsValidator& validator, int& exit_code,
                 const std::shared_ptr<process::Options>& daemon_options);

// SetupCliFormatStdin()
//
// Adds the hidden `format-stdin`, which formats standard input as the
// given file would be formatted.
void SetupCliFormatStdin(context::AppContext& context, CLI::App& root);

}  // namespace torvy::cli::lint
