// The frame around every command line: which role the process plays, the
// text that logs and analytics see, the rewriting that puts the command
// words first and the repository's configured arguments after them, the
// wording of parse failures, and the stop of commands that need an
// initialised repository.
//
// Example:
//
//   SplitArgs split = SplitCommandLine(args, root);
//   ArgumentVector argv = BuildArguments(split, extra_words);
//   root.parse(argv.argc(), argv.argv());
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/context/run_mode.h"

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli {

// Thrown once completion candidates have been written: no command runs.
class BashCompletionRequested : public std::runtime_error {
 public:
  BashCompletionRequested() : std::runtime_error("") {}
};

// What main learns from a first look at the arguments.
struct StartupScan {
  context::RunMode mode = context::RunMode::kClient;
  // Whether a launcher rewrite asks first; "upgrade -y" answers for the user.
  bool launcher_prompt = true;
  // "shell-hooks", run before every prompt: no working area, no log file.
  bool shell_hooks = false;
};

// ScanStartup()
//
// `args` are the arguments after the program path. The first word that is
// not an option picks the mode: "lsp-proxy", "daemon" followed by "launch",
// or the client; an empty argument ends the scan.
StartupScan ScanStartup(const std::vector<std::string_view>& args);

// CommandText()
//
// The arguments after the program path joined by blanks, trimmed, with the
// value of every secret option ("--token" and the like) masked.
std::string CommandText(const std::vector<std::string_view>& args);

// The command line split for rewriting.
struct SplitArgs {
  // The program path, then the name of each command given, outermost first.
  std::vector<std::string> command_words;
  // Everything else, in the order given.
  std::vector<std::string> other_args;
};

// SplitCommandLine()
//
// `args` include the program path. A word is a command when it names (or is
// an alias of) a subcommand of the innermost command found so far, unless
// it is the value of the option before it. Everything after "--" is an
// argument, so a wrapped command word that equals a subcommand name stays
// where it is.
SplitArgs SplitCommandLine(const std::vector<std::string>& args,
                           const CLI::App& root);

// InvokedCommand()
//
// The command words after the program path joined by blanks ("daemon
// launch"); empty for a bare invocation.
std::string InvokedCommand(const SplitArgs& split);

// CustomOptions()
//
// The words that the `cli.options` entries of `config` add to `invoked`:
// each entry contributes its shell-split `args` once, when one of its
// commands is "ALL" or equals `invoked`, letter case aside. Throws
// std::runtime_error for an `args` text that does not split.
std::vector<std::string> CustomOptions(
    const config::proto::v1::TorvyConfig& config, std::string_view invoked);

// ConsumeDaemonArgsSkip()
//
// True when TORVY_DAEMON_ARGS_SKIP holds "true" in any case. When the
// variable is present at all it is set to "false", so the suppression holds
// for this run only.
bool ConsumeDaemonArgsSkip();

// An argument vector that owns its words; the pointers stay valid for its
// lifetime.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> words);
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// RewriteArguments()
//
// The command words, then `extra_words`, then the other arguments.
std::vector<std::string> RewriteArguments(
    const SplitArgs& split, const std::vector<std::string>& extra_words);

// FormatParseFailure()
//
// The text CLI11 shows on standard error for a parse error: "Invalid
// argument for <error>" as a failure line for a rejected value, else the
// error and a hint naming "--help". The failure line is styled with a
// non-zero `color`.
std::string FormatParseFailure(const CLI::App& app, const CLI::Error& error,
                               int color = 1);

// The top-level commands in the order of the tree and of its help, whoever
// registers them and whenever.
const std::vector<std::string_view>& TopLevelCommandOrder();

// OrderTopLevelCommands()
//
// Puts the named subcommands of `root` into TopLevelCommandOrder(); those
// it does not name follow in registration order. Option groups, which are
// unnamed subcommands to CLI11, stay ahead of them all.
void OrderTopLevelCommands(CLI::App& root);

// The top-level commands that run in a repository that is not set up.
const std::set<std::string, std::less<>>& InitExemptCommands();

inline constexpr std::string_view kRequireInitMessage =
    "Please run 'torvy init' to setup torvy in this repository.";

// RequireInit()
//
// Turns every top-level command outside InitExemptCommands() into a stop
// that prints `message` (kRequireInitMessage by default, or why the working
// area is unusable) as a failure line on `out` and sets `exit_code` to 1;
// the commands beneath a given one do nothing. The line is styled with a
// non-zero `color`.
void RequireInit(CLI::App& root, int& exit_code, std::FILE* out,
                 std::string message = std::string(kRequireInitMessage),
                 int color = 1);

// UnsetFinalCallbacks()
//
// Gives each command of `queue`, and each command given beneath it, a final
// callback that does nothing.
void UnsetFinalCallbacks(std::deque<CLI::App*> queue);

}  // namespace torvy::cli
