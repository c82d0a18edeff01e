// Template keys whose values depend on one lint action and its execution:
// the action's scratch directory and files, its cache directories, the
// workspace and the upstream reference; and the exit-code key of an output
// parser's command.
#pragma once

#include <cstdint>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/strings/template.h"

namespace torvy::cli::lint {

class ExecutionContext;
struct ActionContext;
struct LinterDefinition;

// ActionBasedTemplateResolver()
//
// Answers "tmpdir" (the action's scratch directory, made on first use),
// "tmpfile" (a new name in it, recorded in `action_context` under
// "tmpfile"; the file is not created), "cachedir" (the results directory's
// "{name}-upstream" or "{name}-current", created), "shared_cachedir" (its
// "{name}"), "workspace" and "upstream-ref"; passes every other key on.
// Every argument must outlive the replacer. Throws ExternalException
// "Could not create cache directory '{}' for {}".
base::Replacer ActionBasedTemplateResolver(const ExecutionContext& execution,
                                           const base::AbsolutePath& workspace,
                                           const LinterDefinition& definition,
                                           ActionContext& action_context);

// Answers "exit_code" with `exit_code` in decimal.
base::Replacer ExitCodeReplacer(int32_t exit_code);

}  // namespace torvy::cli::lint
