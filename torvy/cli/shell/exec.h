// `torvy exec -- COMMAND...`: runs one command line with the environment the
// repository's enabled linters and runtimes get (their variables, and their
// directories in front of PATH), or with one linter's (--linter). Nothing
// is installed and the daemon is not asked.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace torvy::base {
class ProcessEnvironment;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::shell {

struct ExecOptions {
  std::optional<std::string> linter;
  bool verbose = false;
  // The command, then its arguments.
  std::vector<std::string> args;
};

// Variable name to the distinct values that linters or runtimes give it.
using EnvValues = std::map<std::string, std::set<std::string>>;

// ApplyEnvValues()
//
// Sets each variable of `values` in `env` to its values joined by ":"; for
// PATH the current PATH of `env` follows them.
void ApplyEnvValues(const EnvValues& values, base::ProcessEnvironment& env);

// DownloadsFirstOnPath()
//
// `env`'s PATH with the entries that start with `download_dir` (a plain
// text prefix) moved in front of the others, each group keeping its order.
void DownloadsFirstOnPath(const std::string& download_dir,
                          base::ProcessEnvironment& env);

// Exec()
//
// Runs the command and returns the exit code: the child's, or 1 after
// printing why it could not run.
int Exec(context::AppContext& context, const ExecOptions& options);

}  // namespace torvy::cli::shell
