// `git-hooks` with `sync` and `callback`.
#include <cstdlib>
#include <memory>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::actions {

// Parsing happens after this function has returned, and the callbacks keep references to `context`
// and `exit_code`, so both must outlive the parse.
void SetupCliGitHooks(context::AppContext& context, CLI::App& root_app,
                      int& exit_code, GitHooksCommandEntry entry) {
  base::CliCommand root(root_app);
  base::CliCommand git_hooks =
      root.add_subcommand("git-hooks", "manage git hooks");

  base::CliCommand sync =
      git_hooks->add_subcommand("sync", "sync git hooks with torvy.yaml");
  sync->final_callback([&context, &exit_code] {
    std::FILE* out = context.out.stream();
    exit_code = 0;
    // Without the build check, a sync asked for by hand also works from development and test
    // builds.
    switch (SyncGitHooks(context, /*quiet=*/false, /*check_build=*/false)) {
      case GitHooksSyncResult::kManaging:
        base::PrintSuccess(out, context.color,
                           "Torvy is managing your git hooks.");
        break;
      // Nothing to print: SyncGitHooks() was not called quiet and has already written the
      // take-over message.
      case GitHooksSyncResult::kNowManaging:
        break;
      case GitHooksSyncResult::kNotManaging:
        base::PrintSuccess(out, context.color,
                           "Torvy is not managing your git hooks.");
        break;
      case GitHooksSyncResult::kCannotManage:
        base::PrintError(
            out, context.color,
            "Torvy cannot manage git hooks in the current configuration.");
        // The one outcome that fails the command; not managing the hooks is a normal state and
        // exits with 0.
        exit_code = 1;
        break;
    }
  });

  // The parser writes into this object after the function has returned. The copy of the pointer in
  // the callback below keeps it alive until then.
  auto options = std::make_shared<GitHooksCallbackOptions>();
  base::CliCommand callback = git_hooks->add_subcommand(
      "callback",
      "invoke torvy-installed git hooks with git-supplied arguments");
  base::ApplyCliVisibility(callback, base::CliVisibility::kExtended);
  callback->add_option("git-hook", options->hook)->required();
  callback->add_option("args", options->args,
                       "git-supplied arguments to git hook");
  callback->final_callback(
      [&context, &exit_code, options, entry = std::move(entry)] {
        std::optional<std::string> stdin_file;
        // When unset, there is no hook input, and actions that are not interactive read /dev/null.
        if (const char* value = std::getenv("TORVY_GIT_STDIN_FILE")) {
          stdin_file = value;
        }
        // Only the presence of the variable matters, so "0" also means a terminal. Unlike
        // GitHooksCallback(), this does not look at the process's own standard input.
        const bool stdin_is_tty = std::getenv("TORVY_STDIN_IS_TTY") != nullptr;
        exit_code = GitHooksCallbackInternal(context, entry, *options,
                                             stdin_is_tty, stdin_file);
      });
}

}  // namespace torvy::cli::actions
