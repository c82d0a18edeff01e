// The git front-end commands `branch`, `commit`, `push`, `clone` and `pull`:
// a quieter, opinionated way to do everyday git work in a repository that
// uses torvy. `branch` and `commit` work through libgit2; `push`, `pull`
// and `clone` run the git program.
//
// Example:
//
//   git::SetupCli(context, runner, root, exit_code);
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::git {

struct BranchOptions {
  std::string name;
  bool checkout = false;
  bool all = false;
};

struct CommitOptions {
  std::string message;
  bool no_verify = false;
};

struct PushOptions {
  bool force = false;
  bool no_verify = false;
};

struct CloneOptions {
  std::string repository;
};

// Runs another command line inside this process; `commit` and `push` hand
// it to the git hooks they trigger.
using CommandRunner =
    std::function<int(context::AppContext& context, int argc, char** argv)>;

// SetupCli()
//
// Registers `branch`, `commit`, `push`, `clone` and `pull` under `root`, in
// that order, in the "preview subcommands" help group. Each command that
// returns stores its exit code in `exit_code` and sends one usage event
// named after itself.
void SetupCli(context::AppContext& context, CommandRunner runner,
              CLI::App& root, int& exit_code);

// RunBranch()
//
// Lists local branches, or with `checkout` creates or switches to one.
// Returns 0, or 1 when switching would overwrite local changes.
int RunBranch(context::AppContext& context, const BranchOptions& options);

// RunCommit()
//
// Stages every change of the work tree (files that large-file storage
// filters stay out; large new files need a yes), runs the pre-commit
// actions unless `no_verify` and commits with git's configured identity.
// Returns 0 when committed or nothing changed, 1 for a refusal or a failed
// action.
int RunCommit(context::AppContext& context, const CommandRunner& runner,
              const CommitOptions& options);

// RunPush()
//
// Pushes HEAD to the one remote, "origin" among several, or the one the
// user picks, after the pre-push actions unless `no_verify`; prints a short
// report of git's output. Returns 1 for a refusal or a blocking action,
// otherwise git's exit code.
int RunPush(context::AppContext& context, const CommandRunner& runner,
            const PushOptions& options);

// PrintPushReport()
//
// The lines `push` shows for a git run that ended with `exit_code` and
// wrote `std_out` and `std_err`; `code_host` is the web address whose
// pull-request links are shown.
void PrintPushReport(std::FILE* out, int color, int exit_code,
                     std::string_view std_out, std::string_view std_err,
                     std::string_view code_host);

// RunPull()
//
// `git pull --ff-only` with its output summarised; returns git's exit code.
int RunPull(context::AppContext& context);

// RunClone()
//
// `git clone` of the repository, talking to the terminal directly; returns
// git's exit code.
int RunClone(context::AppContext& context, const CloneOptions& options);

// PrintPullSummary()
//
// The lines `pull` shows for a git run that ended with `exit_code` and
// wrote `std_out` and `std_err`.
void PrintPullSummary(std::FILE* out, int color, int exit_code,
                      std::string_view std_out, std::string_view std_err);

}  // namespace torvy::cli::git
