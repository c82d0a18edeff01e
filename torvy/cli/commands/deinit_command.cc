// `deinit`: takes the program out of a repository. The order matters: the
// daemon stops before the repository cache it writes into is deleted, and
// `.torvy`, which holds the configuration, goes last.
#include <fmt/color.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/process/launch.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuestion =
    "This will remove torvy from your repo. Are you sure you want to proceed?";

// Filled by the parser and read when the callback runs.
struct DeinitOptions {
  bool yes = false;
};

// Reports a finished step: a green check mark, then the message in bold, both on the command's
// output stream.
void PrintDone(context::AppContext& context, std::string_view message) {
  std::FILE* out = context.out.stream();
  base::PrintStyled(context.color, out,
                    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green),
                    "✔ ");
  base::PrintStyled(context.color, out, fmt::emphasis::bold, "{}\n", message);
}

// kNone is kept apart from kNo because the exit codes differ: a refusal ends with 0, a missing
// answer with 1.
enum class Answer { kYes, kNo, kNone };

// Lets a small parser of its own turn the typed line into a bool, so "y" and "n" go through
// CLI11's usual conversion.
Answer Ask(context::AppContext& context) {
  // What the command printed so far comes before the question.
  std::fflush(context.out.stream());
  bool yes = false;
  CLI::App parser("", "prompt");
  // Required, so a line without an answer is a parse error and not a silent no from the initial
  // value of `yes`.
  parser.add_option("prompt_answer", yes)->required();
  // The prompt gets duplicates of the input and output, and the context keeps its own for the
  // messages that follow.
  base::Tty tty(base::File::Duplicate(context.in, "r"),
                base::File::Duplicate(context.out, "w"));
  try {
    tty.PromptAndParse(parser, fmt::format("→ {} (y/n): ", kQuestion),
                       "Please answer y or n");
  } catch (const base::UserException&) {
    // The input ended without an answer: never taken for a yes.
    return Answer::kNone;
  }
  return yes ? Answer::kYes : Answer::kNo;
}

// Deletes `dir` with everything below it; a missing directory is no error.
bool RemoveTree(context::AppContext& context, const fs::path& dir,
                std::string_view done, std::string_view failed) {
  std::error_code error;
  // With an error code the call does not throw. A failure is printed and returned, and the caller
  // can go on with the next directory.
  fs::remove_all(dir, error);
  if (error) {
    base::PrintError(context.out.stream(), context.color, "{} {}: {}", failed,
                     dir.string(), error.message());
    return false;
  }
  PrintDone(context, done);
  return true;
}

// Returns the exit code: 0 when all was removed or the user said no, 1 when a directory could not
// be deleted or no answer came. Both cancelled paths return before anything is changed and before
// the event is sent.
int Deinit(context::AppContext& context, const DeinitOptions& options) {
  std::FILE* out = context.out.stream();
  if (!options.yes) {
    switch (Ask(context)) {
      case Answer::kYes:
        break;
      case Answer::kNo:
        base::PrintMessage(out, "Cancelling deinit");
        return 0;
      case Answer::kNone:
        base::PrintMessage(out,
                           "Cancelling deinit: no answer was given before the "
                           "input ended; run 'torvy deinit --yes' to proceed "
                           "without the question");
        return 1;
    }
  }
  // The clock starts after the question, so the reported duration leaves out the time spent
  // waiting for the user.
  const auto start = std::chrono::steady_clock::now();
  const config::Paths& paths = *context.paths;

  // Hooks and the exclude file belong to git, so other kinds of repository skip this step. The
  // steps below run for every kind.
  if (context.repo_kind == context::RepoKind::kGit) {
    // A configuration that no longer loads must not keep the hooks in place.
    actions::GitHooksConfig hooks = actions::OpenGitHooksConfig(
        context, actions::GitHooksConfigLoad::kSkip);
    actions::UnsetHooksPath(hooks);
    PrintDone(context, "Uninstalled torvy git hooks");
    std::ignore = config::TryRemoveDotTorvyFromGitExclude(paths.repo_root,
                                                          /*dry_run=*/false);
    PrintDone(context, "Restored gitignores");
  }

  process::Shutdown(paths);
  PrintDone(context, "Shut down daemon");

  bool ok = RemoveTree(context, paths.repo_cache_dir, "Removed cache directory",
                       "Failed to remove cache directory");
  // The call stands to the left of `ok` on purpose: written as `ok && RemoveTree(...)`, a failure
  // with the cache would skip the deletion of the settings directory. If the cache fails and this
  // succeeds, the result is still false and the exit code 1.
  ok = RemoveTree(context, paths.settings_dir,
                  "Removed torvy from your repository",
                  "Failed to remove torvy directory") &&
       ok;
  int exit_code = 0;
  if (!ok) {
    base::PrintError(out, context.color, "Deinit completed with failures.");
    exit_code = 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  telemetry::TrackEvent(
      context, "deinit",
      {{"exit_code", std::to_string(exit_code)},
       {"duration",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                .count())}});
  return exit_code;
}

}  // namespace

void SetupCliDeinit(context::AppContext& context, CLI::App& root,
                    int& exit_code) {
  // Held by the callback as well, since the flag writes into it long after this function has
  // returned.
  auto options = std::make_shared<DeinitOptions>();
  CLI::App* deinit =
      root.add_subcommand("deinit", "deinit torvy from this repo");
  deinit->add_flag("-y,--yes", options->yes, "proceed unconditionally");
  // Runs after the parse, so `options->yes` has its final value.
  deinit->callback([&context, &exit_code, options] {
    exit_code = Deinit(context, *options);
  });
}

}  // namespace torvy::cli
