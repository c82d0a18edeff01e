// `pull` and `clone`, and how the git commands run the git program: as a
// child with the program's own environment, in the current directory.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/git/cli/git_commands.h"
#include "torvy/cli/git/cli/run_git.h"

namespace torvy::cli::git {
namespace {

// Calls `line` for each line of `text` until it returns false.
template <typename F>
void ForEachLine(std::string_view text, F line) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (!line(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// The child sees exactly what the program sees; git's messages and exit
// code are the command's.
base::ExecutionResult RunGit(std::vector<std::string> args, bool capture) {
  args.insert(args.begin(), "git");
  base::ExecuteOptions options;
  options.env = base::ProgramEnvironment();
  // Temporary files, not pipes: git never blocks on a full pipe.
  options.capture_stdout = capture;
  options.capture_stderr = capture;
  return base::Execute(std::move(args), std::move(options));
}

int ExitCodeOf(const base::ExecutionResult& result) {
  return result.exit_status == base::ExitStatus::kAbnormal ? -result.exit_code
                                                           : result.exit_code;
}

void PrintPullSummary(std::FILE* out, int color, int exit_code,
                      std::string_view std_out, std::string_view std_err) {
  if (exit_code != 0) {
    ForEachLine(std_err, [&](std::string_view line) {
      if (line.find("There is no tracking information for the current "
                    "branch.") != std::string_view::npos) {
        base::PrintError(out, color,
                         "This branch has no upstream branch set, did you mean "
                         "to merge?");
        return false;
      }
      if (line.find("fatal: Not possible to fast-forward, aborting.") !=
          std::string_view::npos) {
        base::PrintError(out, color,
                         "Local and remote branches have diverged, merge "
                         "instead.");
        return false;
      }
      if (line.find("fatal: Could not read from remote repository.") !=
          std::string_view::npos) {
        base::PrintError(out, color,
                         "Could not access remote repository. Make sure your "
                         "connection is good.");
        return false;
      }
      base::PrintError(out, color, "Pull failed.");
      return true;
    });
    return;
  }
  bool summarised = false;
  ForEachLine(std_out, [&](std::string_view line) {
    if (line.find("Already up to date.") != std::string_view::npos) {
      base::PrintSuccess(out, color, "Already up-to-date.");
      summarised = true;
    } else if (line.find(" changed, ") != std::string_view::npos) {
      base::PrintSuccess(out, color, "{}", line);
      summarised = true;
    }
    return !summarised;
  });
  if (!summarised) base::PrintSuccess(out, color, "Up to date");
}

int RunPull(context::AppContext& context) {
  const base::ExecutionResult result =
      RunGit({"pull", "--ff-only"}, /*capture=*/true);
  const int exit_code = ExitCodeOf(result);
  PrintPullSummary(context.out.stream(), context.color, exit_code,
                   result.std_out, result.std_err);
  return exit_code;
}

int RunClone(context::AppContext& context, const CloneOptions& options) {
  // git writes straight to the terminal; what we printed comes first.
  std::fflush(context.out.stream());
  // "--" keeps a value starting with "-" from being read as a git option.
  return ExitCodeOf(RunGit({"clone", "--", options.repository},
                           /*capture=*/false));
}

}  // namespace torvy::cli::git
