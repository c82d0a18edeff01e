// `git-hooks callback`: the actions of one git hook, one after the other,
// stopping at the first that fails.
#include <fcntl.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/actions/run/console_output.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/telemetry/telemetry.h"

// POSIX leaves this array for the program to declare; the `env` tokens of an action's command are
// resolved against it.
extern char** environ;

namespace torvy::cli::actions {
namespace {

// Without a newline, find() gives npos and substr() keeps the whole text; "a\nb" gives "a".
std::string FirstLineOf(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// The operation that a failing hook stops.
const char* BlockedOperation(const std::string& hook) {
  // Git runs both hooks before the commit exists, so a failure of either one means that no commit
  // is made.
  if (hook == "commit-msg" || hook == "pre-commit") return "Commit";
  if (hook == "pre-push") return "Push";
  // Null only leaves out the "blocked" line; the failing exit code is still returned to the
  // caller.
  return nullptr;
}

// The streams an action may read, each opened at most once per callback.
class HookInputs {
 public:
  // Opened here rather than at the first read, so a file that cannot be opened throws before any
  // action has started.
  HookInputs(bool stdin_is_tty, const std::optional<std::string>& stdin_file)
      : stdin_is_tty_(stdin_is_tty) {
    if (stdin_file) {
      hook_input_.emplace(base::File::Open(*stdin_file, O_RDONLY, "rb"));
    }
  }

  // The input of an action by its `interactive` setting; none when the
  // action must not run.
  std::optional<InputFileView> For(Interactive interactive,
                                   bool skip_non_interactive) {
    // An action that wants a terminal is never given the hook's input. Without a terminal, kTrue
    // is left out, kOptional reads /dev/null, and the other two read the hook's file.
    // `skip_non_interactive` leaves out kFalse alone: an action with an unspecified setting still
    // runs.
    switch (interactive) {
      case Interactive::kTrue:
      case Interactive::kOptional:
        if (stdin_is_tty_) return InputFileView{stdin, "/dev/stdin"};
        if (interactive == Interactive::kTrue) return std::nullopt;
        return DevNull();
      case Interactive::kFalse:
        if (skip_non_interactive) return std::nullopt;
        break;
      case Interactive::kUnspecified:
        break;
    }
    // Rewinding is needed because all actions share one stream: the one before may have read it to
    // the end, and the next would then see an empty input.
    if (hook_input_) {
      // Each action reads git's lines from the start.
      hook_input_->Seek(0, SEEK_SET);
      return InputFileView{hook_input_->stream(), hook_input_->path()};
    }
    // With no hook input the action sees end of file at once, instead of waiting on whatever this
    // process has as standard input.
    return DevNull();
  }

 private:
  // Opened at the first request and kept. The view only carries the stream pointer, so this object
  // has to outlive every action that reads through it.
  InputFileView DevNull() {
    if (!dev_null_) {
      dev_null_.emplace(base::File::Open("/dev/null", O_RDONLY, "rb"));
    }
    return InputFileView{dev_null_->stream(), "/dev/null"};
  }

  bool stdin_is_tty_;
  // Holds a single file position for all actions, so two of them must not read it at the same
  // time.
  std::optional<base::File> hook_input_;
  std::optional<base::File> dev_null_;
};

void PrintBlocked(context::AppContext& context, const std::string& message) {
  std::FILE* out = context.out.stream();
  if (context.color == 0) {
    std::fputs(fmt::format("✖ {}\n", message).c_str(), out);
  } else {
    std::fputs(
        fmt::format("✖ {}\n",
                    fmt::styled(message, fmt::emphasis::bold |
                                             fmt::fg(fmt::terminal_color::red)))
            .c_str(),
        out);
  }
  // Flushed so that the line is not left in the buffer while later output reaches the terminal
  // through another stream.
  std::fflush(out);
}

// A configuration that does not load: nothing is known of the hook's
// actions. A commit goes on with a warning, but a push is stopped: the
// check it would have had may be the last before the code reaches others.
int32_t ConfigurationFailed(context::AppContext& context,
                            const std::string& hook,
                            const std::exception_ptr& failure) {
  // Stays in use when the thrown object is not a std::exception and so carries no text.
  std::string why = "the configuration could not be loaded";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  // Returning 0 lets git go on with the operation. Only the first line of the error is used, which
  // keeps the warning to one line even for a long configuration error.
  if (hook != "pre-push") {
    std::fputs(fmt::format("torvy: git hook '{}' skipped: {}\n", hook,
                           FirstLineOf(why))
                   .c_str(),
               stderr);
    return 0;
  }
  while (!why.empty() && why.back() == '\n') why.pop_back();
  std::fputs(
      fmt::format("torvy: the configuration does not load:\n{}\n", why).c_str(),
      stderr);
  // The reasons go to standard error and the verdict to the context's output; flushing between
  // them keeps this order when both end up on one terminal.
  std::fflush(stderr);
  PrintBlocked(context, "Push blocked: the configuration does not load");
  std::FILE* out = context.out.stream();
  std::fputs(
      "  To go on, fix the configuration, or run\n"
      "    git push --no-verify      pushes without the hooks this once\n",
      out);
  std::fflush(out);
  // A pre-push hook that exits with a nonzero code makes git give up the push.
  return 1;
}

}  // namespace

int32_t GitHooksCallbackInternal(context::AppContext& context,
                                 const GitHooksCommandEntry& entry,
                                 const GitHooksCallbackOptions& options,
                                 bool stdin_is_tty,
                                 const std::optional<std::string>& stdin_file) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& hook = options.hook;
  // Checked first, because a misspelt name would otherwise look like a hook without actions and
  // pass with 0.
  if (!IsKnownGitHook(hook)) {
    throw base::UserException(
        fmt::format("Unknown git-hooks callback '{}'", hook));
  }

  std::shared_ptr<context::TorvyContext> torvy;
  // Whatever is thrown while loading becomes an exit code here, so a broken configuration does not
  // escape as an exception.
  try {
    torvy = context.GetTorvyContext();
  } catch (...) {
    return ConfigurationFailed(context, hook, std::current_exception());
  }

  // A hook that is not in the table leaves the list empty: the loop below does nothing, no line is
  // printed and the result is 0.
  std::vector<Action> run_list;
  const auto& table = torvy->definitions().actions.git_hooks();
  if (auto it = table.find(hook); it != table.end()) {
    for (const auto& [position, action] : it->second)
      run_list.push_back(action);
  }

  // These names can be used in an action's command as ${hook} and ${workspace}. ${hook_stdin_path}
  // is added only when there is an input file.
  base::TokenValues variables = {
      {"hook", hook}, {"workspace", context.paths->repo_root.string()}};
  HookInputs inputs(stdin_is_tty, stdin_file);
  if (stdin_file) {
    CLI_LOG(debug, "Created temp file {}", *stdin_file);
    variables.emplace("hook_stdin_path", *stdin_file);
  }
  base::TokenValues env_overrides(options.env.begin(), options.env.end());

  base::NullStatusReporter reporter;
  // One manager and one builder serve all the actions; each pass of the loop adds the tasks of one
  // action and runs them to the end.
  base::TaskManager manager(&reporter);
  DagBuilder builder(context, entry);
  int32_t exit_code = 0;
  // The ids for telemetry: a failing action is included, while one that was left out for lack of
  // input or never reached is not.
  std::vector<std::string> started;
  for (size_t i = 0; i < run_list.size(); ++i) {
    const Action& action = run_list[i];
    // Made anew for each action, since BuildDag() takes it by move. For a pre-push to "origin",
    // ${1} becomes "origin", ${hook} becomes "pre-push", and ${env.NAME} is looked up in the
    // overrides and the environment.
    base::TemplateResolver resolver;
    resolver.Add(base::CreateOneBasedPositionalReplacer(options.args));
    resolver.Add(base::CreateTemplateReplacer(variables));
    resolver.Add(base::GetInheritedEnvironmentReplacer(env_overrides, environ));

    std::optional<InputFileView> input =
        inputs.For(action.interactive, options.skip_non_interactive);
    // Leaving an action out is no failure: the exit code stays as it is and the next action gets
    // its turn.
    if (!input) continue;

    ActionRunContext run(context, action, options.args, RunOptions{});
    ActionConsoleOutput console(context, action.id);
    auto logger =
        std::make_shared<ActionLogger>(ActionLogger{context, nullptr});
    // `run` and `resolver` are spent after this call. `action` refers to the list and not to
    // `run`, so its id can still be used below.
    const auto final_task = builder.BuildDag(std::move(run), manager, logger,
                                             std::move(resolver), input);
    started.push_back(action.id);
    PrintActionStart(console);
    {
      // Waiting here makes the actions strictly sequential, which the shared input stream and the
      // stop at the first failure both depend on. The block also ends the executor before the
      // result is read.
      base::TaskExecutor executor(4, nullptr);
      executor.Execute(manager);
      executor.Wait();
    }
    const auto [log, log_path] =
        base::WaitForOutput<ActionRunValue>(final_task);
    // A log without a result counts as exit code 0.
    exit_code = log.has_result() ? log.result().exit_code() : 0;
    std::optional<std::string> path_text;
    if (log_path) path_text = log_path->string();
    PrintActionResult(console, exit_code, path_text, i + 1 < run_list.size());
    // Only a failure gets past this line, so the `break` below leaves its code in `exit_code` as
    // the result of the whole callback.
    if (exit_code == 0) continue;
    if (const char* operation = BlockedOperation(hook)) {
      PrintBlocked(context, fmt::format("{} blocked by git hook '{}'",
                                        operation, action.id));
    }
    break;
  }

  // Integer division drops the part of a millisecond: 2,999,999 ns is reported as 2.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  telemetry::TrackEvent(
      context, "git-hooks callback",
      {{"exit_code", std::to_string(exit_code)},
       {"duration_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
                .count() /
            1'000'000)},
       {"git-hook", hook},
       {"action_ids", started}});
  return exit_code;
}

int32_t GitHooksCallback(context::AppContext& context,
                         const GitHooksCommandEntry& entry,
                         const GitHooksCallbackOptions& options,
                         std::string_view stdin_bytes) {
  // The name becomes a file name below.
  if (!IsKnownGitHook(options.hook)) {
    throw base::UserException(
        fmt::format("Unknown git-hooks callback '{}'", options.hook));
  }
  // Has to live until the call below returns, because the actions read their input from a file
  // inside it.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("");
  const std::filesystem::path file_path = dir.path() / options.hook;
  {
    base::File file =
        base::File::Open(file_path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    file.Write(stdin_bytes);
    // Closed before the path is opened again for reading, so the actions find all the bytes in the
    // file.
    file.Close();
  }
  // The variable counts by being set, whatever its value; failing that, this process's own
  // standard input decides.
  const bool stdin_is_tty =
      std::getenv("TORVY_STDIN_IS_TTY") != nullptr || isatty(STDIN_FILENO) == 1;
  return GitHooksCallbackInternal(context, entry, options, stdin_is_tty,
                                  file_path.string());
}

}  // namespace torvy::cli::actions
