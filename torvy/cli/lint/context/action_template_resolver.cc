/*
 * Builds the replacers that turn template keys of a lint command into paths and values. The
 * action-based one holds references and does its work only when a key is asked for, so scratch and
 * cache directories appear on demand. It answers the keys it owns and returns kNotFound for the
 * rest.
 */
#include "torvy/cli/lint/context/action_template_resolver.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/random_string.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/linter_definition.h"

namespace torvy::cli::lint {
namespace {

// Letters and digits only, so a generated name never holds a path separator, a dot or a space.
constexpr char kTmpfileAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Empty outside a repository, where there is no results directory.
std::filesystem::path ResultsDir(const ExecutionContext& execution) {
  if (execution.app_ == nullptr || execution.app_->paths == nullptr) return {};
  return execution.app_->paths->results_dir;
}

}  // namespace

base::Replacer ActionBasedTemplateResolver(const ExecutionContext& execution,
                                           const base::AbsolutePath& workspace,
                                           const LinterDefinition& definition,
                                           ActionContext& action_context) {
  return [&execution, &workspace, &definition,
          &action_context](std::string_view key) -> base::ReplacerAnswer {
    // Read at each lookup, not when the replacer is built: the context must point to an action by
    // the time a key is resolved.
    LintAction& action = *action_context.action;
    if (key == "tmpdir") return action.TempDir().string();
    if (key == "tmpfile") {
      std::string path =
          (action.TempDir() / base::RandomString(kTmpfileAlphabet, 12))
              .string();
      // The run reads the tool's output from here afterwards.
      action_context.recorded_values["tmpfile"] = path;
      return path;
    }
    // Both keys are known but have no value without a results directory, hence kUnavailable and
    // not the kNotFound of a foreign key.
    if (key == "cachedir" || key == "shared_cachedir") {
      if (ResultsDir(execution).empty()) {
        return base::ReplacerResult::kUnavailable;
      }
    }
    if (key == "cachedir") {
      // For a definition named `tx` this is `tx-upstream` or `tx-current`, which keeps the caches
      // of the two runs apart. A directory that exists already is no error.
      const std::filesystem::path dir =
          ResultsDir(execution) /
          fmt::format("{}-{}", definition.name,
                      action.upstream ? "upstream" : "current");
      std::error_code error;
      std::filesystem::create_directories(dir, error);
      if (error) {
        throw base::ExternalException(
            fmt::format("Could not create cache directory '{}' for {}",
                        dir.string(), definition.name));
      }
      return dir.string();
    }
    if (key == "shared_cachedir") {
      // Only the path is given here; unlike `cachedir`, the directory is not created.
      return (ResultsDir(execution) / definition.name).string();
    }
    if (key == "workspace") return workspace.string();
    if (key == "upstream-ref") return execution.upstream_ref_;
    return base::ReplacerResult::kNotFound;
  };
}

base::Replacer ExitCodeReplacer(int32_t exit_code) {
  // Captures the number by value, so this replacer depends on nothing outside itself.
  return [exit_code](std::string_view key) -> base::ReplacerAnswer {
    if (key == "exit_code") return std::to_string(exit_code);
    return base::ReplacerResult::kNotFound;
  };
}

}  // namespace torvy::cli::lint
