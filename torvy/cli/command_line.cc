/*
 * Handles the words of a command line before and after CLI11 parses them. ScanStartup() and
 * CommandText() need only the raw words, while SplitCommandLine() walks the command tree to part
 * commands from the rest. InvokedCommand() names the result, CustomOptions() finds the configured
 * words for that name, and RewriteArguments() puts them between the two halves for ArgumentVector
 * to hold. The remaining functions word parse failures or change the command tree in place, by
 * order or by callback.
 */
#include "torvy/cli/command_line.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/logging/masking.h"

namespace torvy::cli {
namespace {

// data() is handed to getenv() and setenv(), which need a closing null; that holds because the
// view covers a whole string literal.
constexpr std::string_view kDaemonArgsSkip = "TORVY_DAEMON_ARGS_SKIP";

// Takes iterators so that it serves both strings and views, and so that InvokedCommand() can leave
// out the program path.
template <typename It>
std::string Join(It first, It last) {
  std::string text;
  for (It it = first; it != last; ++it) {
    if (it != first) text.push_back(' ');
    text.append(*it);
  }
  return text;
}

bool StartsWithDash(std::string_view word) {
  return !word.empty() && word.front() == '-';
}

// The direct subcommand of `command` named `word` (or aliased so), first in
// registration order.
const CLI::App* FindSubcommand(const CLI::App& command, std::string_view word) {
  // The filter that accepts everything matters: without one, CLI11 lists only the subcommands a
  // parse has reached, which is none before parsing.
  for (const CLI::App* sub :
       command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty()) continue;  // an option group
    if (sub->get_name() == word) return sub;
    for (const std::string& alias : sub->get_aliases()) {
      if (alias == word) return sub;
    }
  }
  return nullptr;
}

// Whether `word` is an option of one of `path` (root first) that takes a
// value in the next argument.
bool TakesNextValue(const std::vector<const CLI::App*>& path,
                    std::string_view word) {
  // A word such as --name=value brings its value along, so the next word is free.
  if (!StartsWithDash(word) || word.find('=') != std::string_view::npos) {
    return false;
  }
  for (const CLI::App* command : path) {
    // The outermost command that knows the option decides, even if an inner one has an option of
    // the same name.
    const CLI::Option* option = command->get_option_no_throw(std::string(word));
    // Flags expect no value and give false, as does an option whose minimum is not exactly one.
    if (option != nullptr) return option->get_items_expected_min() == 1;
  }
  return false;
}

}  // namespace

StartupScan ScanStartup(const std::vector<std::string_view>& args) {
  StartupScan scan;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word.empty()) return scan;
    // No command tree is at hand here, so options are skipped without knowing whether they take a
    // value.
    if (StartsWithDash(word)) continue;
    if (word == "lsp-proxy") {
      scan.mode = context::RunMode::kLspProxy;
    } else if (word == "shell-hooks") {
      scan.shell_hooks = true;
    } else if (word == "daemon") {
      // Only the first word after "daemon" that is not an option counts: "daemon --x launch"
      // selects the daemon, "daemon status launch" does not.
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (args[j].empty()) break;
        if (StartsWithDash(args[j])) continue;
        if (args[j] == "launch") scan.mode = context::RunMode::kDaemon;
        break;
      }
    } else if (word == "upgrade" && args.size() >= 2) {
      // The last answer given wins; the word after "upgrade" is never one.
      for (size_t j = args.size() - 1; j >= 1; --j) {
        // The scan runs from the end, so "upgrade -n -y" meets -y first and drops the prompt,
        // while "upgrade -y -n" meets -n and keeps it.
        if (args[j] == "-y" || args[j] == "--yes-to-all") {
          scan.launcher_prompt = false;
          break;
        }
        if (args[j] == "-n" || args[j] == "--no-to-all") break;
      }
    }
    // The first word that is not an option ends the scan, known or not, so later words cannot
    // change the mode.
    return scan;
  }
  return scan;
}

std::string CommandText(const std::vector<std::string_view>& args) {
  std::string text = Join(args.begin(), args.end());
  const auto blank = [](char c) {
    // The cast is needed because isspace() is undefined for negative values, which a plain char
    // can hold for bytes outside ASCII.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && blank(text.back())) text.pop_back();
  const auto first = std::ranges::find_if_not(text, blank);
  text.erase(text.begin(), first);
  // Masking works on the joined text, where an option and a value given as separate words stand
  // side by side.
  return logging::MaskSecrets(text);
}

// One pass that keeps the path of commands found so far. If --n takes one value, the words "torvy
// daemon --n 5 launch" give the commands torvy, daemon, launch and the others --n, 5.
SplitArgs SplitCommandLine(const std::vector<std::string>& args,
                           const CLI::App& root) {
  SplitArgs split;
  if (args.empty()) return split;
  split.command_words.push_back(args.front());
  std::vector<const CLI::App*> path = {&root};
  bool value_next = false;
  bool only_args = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A value is taken as it is, even when it equals a command name or is "--".
    if (value_next || only_args) {
      split.other_args.push_back(word);
      value_next = false;
      continue;
    }
    if (word == "--") {
      only_args = true;
      // The marker stays among the arguments, so the parser sees it again after the rewriting.
      split.other_args.push_back(word);
      continue;
    }
    if (const CLI::App* sub = FindSubcommand(*path.back(), word)) {
      path.push_back(sub);
      // Stores the registered name and not the alias typed, so configured options match either
      // spelling.
      split.command_words.push_back(sub->get_name());
      continue;
    }
    split.other_args.push_back(word);
    value_next = TakesNextValue(path, word);
  }
  return split;
}

std::string InvokedCommand(const SplitArgs& split) {
  // Covers both an empty split and a bare program path, which makes the begin() + 1 below valid.
  if (split.command_words.size() <= 1) return {};
  return Join(split.command_words.begin() + 1, split.command_words.end());
}

std::vector<std::string> CustomOptions(
    const config::proto::v1::TorvyConfig& config, std::string_view invoked) {
  std::vector<std::string> words;
  for (const auto& entry : config.cli().options()) {
    for (const std::string& command : entry.commands()) {
      // The whole invoked text is compared, so an entry for "daemon" does not apply to "daemon
      // launch".
      if (base::EqualsIgnoreAsciiCase(command, "ALL") ||
          base::EqualsIgnoreAsciiCase(command, invoked)) {
        std::vector<std::string> split = base::SplitShellWords(entry.args());
        words.insert(words.end(), std::make_move_iterator(split.begin()),
                     std::make_move_iterator(split.end()));
        // Stops at the first match, so an entry that lists both "ALL" and the command adds its
        // words once.
        break;
      }
    }
  }
  return words;
}

bool ConsumeDaemonArgsSkip() {
  const char* value = std::getenv(kDaemonArgsSkip.data());
  if (value == nullptr) return false;
  // The comparison comes before setenv(), which may invalidate the pointer getenv() returned.
  const bool skip = base::EqualsIgnoreAsciiCase(value, "true");
  // Child processes inherit the changed value, and a second call in this process returns false. A
  // failure to set it throws, since the suppression would otherwise last beyond this run.
  if (::setenv(kDaemonArgsSkip.data(), "false", 1) != 0) {
    throw base::ErrnoException("setenv", kDaemonArgsSkip.data(), errno);
  }
  return skip;
}

ArgumentVector::ArgumentVector(std::vector<std::string> words)
    : words_(std::move(words)) {
  pointers_.reserve(words_.size());
  // The pointers are taken only after the words have reached their final place; adding to or
  // changing words_ later could leave them dangling. No closing null is stored, so readers must go
  // by argc().
  for (std::string& word : words_) pointers_.push_back(word.data());
}

std::vector<std::string> RewriteArguments(
    const SplitArgs& split, const std::vector<std::string>& extra_words) {
  std::vector<std::string> words = split.command_words;
  // Extra words follow the innermost command, so that its options are recognised, and precede the
  // user's arguments, so that a "--" among those does not turn them into plain arguments.
  words.insert(words.end(), extra_words.begin(), extra_words.end());
  words.insert(words.end(), split.other_args.begin(), split.other_args.end());
  return words;
}

namespace {

// The listed command that a word left over by the parse is a slip of the
// fingers from, among those of the deepest command the line reached.
std::optional<std::string> MeantCommand(const CLI::App& root) {
  const std::vector<std::string> extras = root.remaining(/*recurse=*/true);
  // A leftover option gets no suggestion, since the candidates are command names.
  if (extras.empty() || extras.front().starts_with('-')) return std::nullopt;
  const CLI::App* reached = &root;
  // Without a filter, get_subcommands() gives those the parse reached; following the first at each
  // level leads to the deepest one.
  while (!reached->get_subcommands().empty()) {
    reached = reached->get_subcommands().front();
  }
  std::vector<std::string> names;
  // Hidden commands have no group; they are not offered.
  for (const CLI::App* command : reached->get_subcommands(
           [](const CLI::App* c) { return !c->get_group().empty(); })) {
    if (!command->get_name().empty()) names.push_back(command->get_name());
  }
  return base::NearestName(extras.front(), names);
}

}  // namespace

std::string FormatParseFailure(const CLI::App& app, const CLI::Error& error,
                               int color) {
  // A rejected value returns here, without the pointer to the help option.
  if (error.get_name() == "ValidationError") {
    return base::FormatError(color, "Invalid argument for {}", error.what());
  }
  std::string hint;
  // Not by get_name(): the library names this error after the command.
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (std::optional<std::string> meant = MeantCommand(app)) {
      hint = fmt::format("Did you mean '{}'?\n", *meant);
    }
  }
  const CLI::Option* help = app.get_help_ptr();
  // The help option's own name is used, with "--help" standing in when the app has none.
  return fmt::format("{}\n{}Run with {} for more information.\n", error.what(),
                     hint, help != nullptr ? help->get_name() : "--help");
}

const std::vector<std::string_view>& TopLevelCommandOrder() {
  // Allocated once and never freed, so the list stays usable even while static objects are
  // destroyed at exit.
  static const auto* const kOrder = new std::vector<std::string_view>{
      "init", "check",
      // Hidden, registered by `check`'s set-up, whose code they serve.
      "generate-compile-commands", "format-stdin", "fmt", "merge", "breakpoint",
      "login", "logout", "whoami", "upgrade", "on-upgrade", "plugins", "config",
      "tools", "print-config", "cache", "daemon", "version", "shell-hooks",
      "shellhooks", "exec", "install", "shell", "branch", "commit", "push",
      "clone", "pull", "show-announcements", "lsp-proxy", "get-identity",
      "get-identities", "upload-linter-versions", "git-hooks", "actions", "run",
      "deinit"};
  return *kOrder;
}

namespace {

// CLI11 keeps the subcommands in a member that only its subclasses reach.
class SubcommandAccess : public CLI::App {
 public:
  static std::vector<CLI::App_p>& Of(CLI::App& app) {
    // Naming the member through the subclass satisfies its protected access, but the resulting
    // pointer has the type of a CLI::App member. It therefore applies to any app without a cast,
    // and no SubcommandAccess object is ever made.
    return app.*(&SubcommandAccess::subcommands_);
  }
};

}  // namespace

void OrderTopLevelCommands(CLI::App& root) {
  const std::vector<std::string_view>& order = TopLevelCommandOrder();
  // Unnamed groups rank 0, "init" 1 and "check" 2. A name not in the list finds end() and ranks
  // one past the last listed command.
  const auto rank = [&order](const CLI::App_p& command) -> size_t {
    if (command->get_name().empty()) return 0;
    const auto it = std::find(order.begin(), order.end(), command->get_name());
    return 1 + static_cast<size_t>(it - order.begin());
  };
  std::vector<CLI::App_p>& commands = SubcommandAccess::Of(root);
  // Stability is what keeps groups, and commands missing from the list, in registration order,
  // because their ranks are equal.
  std::stable_sort(commands.begin(), commands.end(),
                   [&rank](const CLI::App_p& a, const CLI::App_p& b) {
                     return rank(a) < rank(b);
                   });
}

const std::set<std::string, std::less<>>& InitExemptCommands() {
  // `on-upgrade` says itself why it cannot run without a set-up: the daily
  // action and the upgrade that start it read its message and exit code.
  static const auto* const kExempt = new std::set<std::string, std::less<>>{
      "breakpoint",     "init",      "shell", "version",   "get-identity",
      "get-identities", "git-hooks", "login", "on-upgrade"};
  return *kExempt;
}

// The nested commands to silence are known only once the parse has reached them, so this has to
// run after they are parsed and before the final callbacks fire.
void RequireInit(CLI::App& root, int& exit_code, std::FILE* out,
                 std::string message, int color) {
  std::deque<CLI::App*> beneath;
  for (CLI::App* sub :
       root.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty() ||
        InitExemptCommands().contains(sub->get_name())) {
      continue;
    }
    // Replaces the command's own action. The exit code is captured by reference and must outlive
    // the callbacks; the message is copied into each.
    sub->final_callback([&exit_code, out, message, color] {
      base::PrintError(out, color, "{}", message);
      exit_code = 1;
    });
    // Exempt commands were skipped above, so the commands beneath them keep their callbacks.
    for (CLI::App* given : sub->get_subcommands()) beneath.push_back(given);
  }
  UnsetFinalCallbacks(std::move(beneath));
}

void UnsetFinalCallbacks(std::deque<CLI::App*> queue) {
  while (!queue.empty()) {
    CLI::App* command = queue.front();
    queue.pop_front();
    command->final_callback([] {});
    // Only subcommands given on this command line are added, and each is handled in its turn until
    // the queue runs dry.
    for (CLI::App* given : command->get_subcommands()) queue.push_back(given);
  }
}

}  // namespace torvy::cli
