/*
 * Registers the git subcommands on the command-line parser and connects each to the function that
 * runs it. Setup only binds options and callbacks; the work happens later, when the parser has
 * filled the options and calls the chosen subcommand's callback. Each callback passes its result
 * through one shared ending that stores the exit code and records the usage event.
 */
#include "torvy/cli/git/cli/git_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::git {
namespace {

// Every git command that returns ends alike: its exit code becomes the
// run's, and one usage event names it.
void Finish(context::AppContext& context, std::string_view name, int code,
            int& exit_code) {
  // The Run function is evaluated as an argument before this body starts. If it throws, neither
  // the exit code nor the event is recorded.
  exit_code = code;
  telemetry::TrackEvent(context, name, {});
}

// Registering through this helper gives each git command the same preview visibility; one added
// directly on the root would miss it.
base::CliCommand AddCommand(base::CliCommand root, const std::string& name,
                            const std::string& description) {
  base::CliCommand command = root.add_subcommand(name, description);
  base::ApplyCliVisibility(command, base::CliVisibility::kPreview);
  return command;
}

}  // namespace

// The callbacks keep references to the context and the exit code, so both must outlive the parsing
// of the root app. The runner is a parameter that ends with this call, so the callbacks that need
// it hold copies.
void SetupCli(context::AppContext& context, CommandRunner runner,
              CLI::App& root_app, int& exit_code) {
  base::CliCommand root(root_app);
  // The parser writes into these fields after this function has returned. The callback's shared
  // pointer keeps them alive until then; a local struct would leave the bound options dangling.
  auto branch_options = std::make_shared<BranchOptions>();
  base::CliCommand branch = AddCommand(root, "branch", "create new git branch");
  // A name without dashes makes this a positional argument. It is not marked as required, so a
  // plain "branch" reaches RunBranch() with an empty name and lists.
  branch->add_option("name", branch_options->name,
                     "The branch name. This should be a descriptive title for "
                     "the branch's purpose.");
  branch->add_flag("-c,--checkout", branch_options->checkout,
                   "Enable to checkout the specified branch name.");
  branch->add_flag("-a,--all", branch_options->all,
                   "Enable to show all branches. This defaults to only "
                   "showing your branch.");
  branch->callback([&context, &exit_code, branch_options] {
    Finish(context, "branch", RunBranch(context, *branch_options), exit_code);
  });

  auto commit_options = std::make_shared<CommitOptions>();
  base::CliCommand commit =
      AddCommand(root, "commit", "git commit without the noise");
  commit->add_option("-m,--message", commit_options->message,
                     "the commit message");
  commit->add_flag("-n,--no-verify", commit_options->no_verify,
                   "skip pre-commit and commit-msg hooks");
  // The options are dereferenced inside the callback, so RunCommit() sees the parsed values and
  // not the defaults present at setup.
  commit->callback([&context, &exit_code, runner, commit_options] {
    Finish(context, "commit", RunCommit(context, runner, *commit_options),
           exit_code);
  });

  auto push_options = std::make_shared<PushOptions>();
  base::CliCommand push =
      AddCommand(root, "push", "push local changes to remote");
  push->add_flag(
      "-f,--force", push_options->force,
      "Force update the remote, stomping any divergence on the remote branch");
  push->add_flag("-n,--no-verify", push_options->no_verify,
                 "skip pre-push hooks");
  push->callback([&context, &exit_code, runner, push_options] {
    Finish(context, "push", RunPush(context, runner, *push_options), exit_code);
  });

  auto clone_options = std::make_shared<CloneOptions>();
  base::CliCommand clone =
      AddCommand(root, "clone", "clone the git repository at the given url");
  clone->add_option("repository", clone_options->repository,
                    "A git url to clone");
  clone->callback([&context, &exit_code, clone_options] {
    Finish(context, "clone", RunClone(context, *clone_options), exit_code);
  });

  base::CliCommand pull =
      AddCommand(root, "pull", "pull changes from a remote repo");
  // Pull binds no options, so its callback captures nothing but the two references.
  pull->callback([&context, &exit_code] {
    Finish(context, "pull", RunPull(context), exit_code);
  });
}

}  // namespace torvy::cli::git
