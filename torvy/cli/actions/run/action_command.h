// The command of one action run: its templates resolved, its standard
// input chosen, its environment composed from a fixed pass-through list,
// the action's runtime and the action's own settings; run through a shell,
// or, for a git-hook action whose command is one command line of this
// program, inside this process.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "torvy/base/strings/template.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::actions {

class ActionRunContext;
class DagBuilder;

// An open input stream and the path it was opened from (may be empty); not
// owned.
struct InputFileView {
  std::FILE* stream = nullptr;
  std::string path;
};

// How a command run ended.
struct ExecutionResult {
  int exit_code = 0;
  std::string out;
  std::string err;
  // An internal-error report about the run.
  std::optional<std::string> error_path;
};

// RunActionCommand()
//
// Runs the command of `run`. `resolver` holds the caller's template keys;
// `input` is what the command reads, or, when empty, is chosen by the
// action's interactive mode (a missing choice gives exit code 1 and nothing
// runs). The command's own exit code is returned, never thrown; failures to
// resolve, open or start throw.
ExecutionResult RunActionCommand(const DagBuilder& builder,
                                 const ActionRunContext& run,
                                 std::optional<base::TemplateResolver> resolver,
                                 std::optional<InputFileView>& input);

}  // namespace torvy::cli::actions
