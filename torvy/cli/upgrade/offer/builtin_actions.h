// The offer of the program's built-in actions to a repository: git-hook
// management with the built-in hook actions, and the plain built-in actions.
// `init` and `on-upgrade` make the same offer; the answers are written into
// the configuration by the daemon's actions service, and hook management is
// switched on in the repository's git configuration.
//
// Example:
//   OfferedActionsResult offered = OfferBuiltInActions(
//       context, {.yes_to_all = options.yes_to_all}, *daemon_options);
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::cli::actions::proto::v1 {
class EnableResponse;
class DisableResponse;
}  // namespace torvy::cli::actions::proto::v1

namespace torvy::cli::config::proto::v1 {
class ActionConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::process {
struct Options;
}  // namespace torvy::cli::process

namespace torvy::cli {

// The answers of "-y,--yes-to-all" and "-n,--no-to-all"; yes wins.
struct PromptAnswers {
  bool yes_to_all = false;
  bool no_to_all = false;
};

struct OfferedActionsResult {
  // The answer to the hook question, or `yes_to_all` when none was asked.
  bool manage_hooks = false;
  // Each asked plain action with its answer, then each enabled hook action
  // (accepted).
  std::vector<std::pair<std::string, bool>> actions;
};

// OfferBuiltInActions()
//
// Offers the built-in actions that the merged configuration defines but
// neither enables nor disables ("git-lfs" as a hook action only where the
// repository uses LFS), asks on the terminal when standard input and output
// are terminals and no answer was given, and enables or disables them
// through the daemon. Throws when the configuration cannot be loaded, the
// daemon cannot be reached or refuses a call, or the git configuration
// cannot be written.
OfferedActionsResult OfferBuiltInActions(
    context::AppContext& context, PromptAnswers answers,
    const process::Options& daemon_options);

namespace internal {

// What the offer does outside the process, apart so tests can record it.
class OfferIo {
 public:
  virtual ~OfferIo() = default;
  // A yes/no question whose empty answer is yes.
  virtual bool Ask(std::string_view question) = 0;
  virtual actions::proto::v1::EnableResponse Enable(
      const std::vector<std::string>& ids) = 0;
  // Disables with `disable_anyway`, so that defined but unlisted actions
  // are written into the disabled list.
  virtual actions::proto::v1::DisableResponse Disable(
      const std::vector<std::string>& ids) = 0;
  // Writes the hook scripts and points core.hooksPath at them; prints the
  // take-over message and returns true only when this call set the path.
  virtual bool ManageHooks() = 0;
};

struct OfferSettings {
  PromptAnswers answers;
  // Standard input and output are terminals.
  bool interactive = false;
  bool lfs = false;
  // The repository root holds ".git" (a directory or a file).
  bool has_git = false;
  int color = 0;
  std::FILE* out = nullptr;
};

// OfferBuiltInActions() once the configuration's actions section and the
// facts about the repository are known.
OfferedActionsResult OfferBuiltInActions(
    const config::proto::v1::ActionConfig& actions,
    const OfferSettings& settings, OfferIo& io);

}  // namespace internal
}  // namespace torvy::cli
