// One command line of the program: the command tree with every registered
// command family, the rewriting of the arguments, the parse, the run of the
// chosen command and the exit code of every way that can end.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {
class OptionsValidator;
}  // namespace torvy::base

namespace torvy::cli {
namespace context {
class AppContext;
}  // namespace context

// Runs another command line inside this process, sharing its set-up;
// returns that run's exit code.
using ReentryFunction =
    std::function<int(context::AppContext& context, int argc, char** argv)>;

// DiskFullText()
//
// For an error (or what it wraps) that is a write finding its disk full:
// its text and what to do about it; nothing for any other error.
std::optional<std::string> DiskFullText(const std::exception& error);

// EarlyColor()
//
// Whether a line printed before the colour option is parsed (help, parse
// errors, a failure of the start-up) is styled: "--color[=value]" among
// `args`, then TORVY_CLI_COLOR, then whether `out` is a terminal and
// NO_COLOR is unset.
bool EarlyColor(const std::vector<std::string>& args, std::FILE* out);

// EarlyJsonOutput()
//
// Whether `args` ask for JSON output ("--output json", "--output=json",
// "-o json", "-ojson"), for a failure of the start-up, before the options
// are parsed.
bool EarlyJsonOutput(const std::vector<std::string>& args);

// Execute()
//
// Builds the command tree, parses `argv` and runs the chosen command.
// Returns the exit code: 0 after success and help, version or completion
// requests; 1 for failed option checks, configuration errors and commands
// run where the repository is not set up; 2 for user and internal errors;
// CLI11's own code (100 and above) for other parse errors. `full_options`
// is true for the run that main starts and false for nested runs, which
// rely on the outer run's logging and analytics.
int Execute(context::AppContext& context, int argc, char** argv,
            bool full_options);

// Registers commands beyond the program's own families, after them and
// before "--bash-complete"; tests add commands with checks of their own.
using ExtraCommands =
    std::function<void(context::AppContext& context, CLI::App& root,
                       base::OptionsValidator& validator, int& exit_code)>;

// Execute() with `extra_commands` in the tree.
int Execute(context::AppContext& context, int argc, char** argv,
            bool full_options, const ExtraCommands& extra_commands);

}  // namespace torvy::cli
