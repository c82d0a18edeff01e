/*
 * Runs a user command in the environment that linters and runtimes would get, then hands back the
 * child's output and exit code. RunExec() collects variables into two EnvValues maps, one for
 * linters and one for runtimes, and lays them over the program's own environment: runtimes first,
 * then linters, then the reordering of PATH. Each step works on the result of the one before, so
 * their order decides which directory wins. The binary is looked up in the finished environment.
 * Exec() wraps this and sends the telemetry event once RunExec() has returned.
 */
#include "torvy/cli/shell/exec.h"

#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "torvy/base/console/console.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/failure_report.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/telemetry/telemetry.h"

extern char** environ;

namespace torvy::cli::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitColons(std::string_view text) {
  const std::vector<std::string_view> pieces = base::Split(text, ':');
  return {pieces.begin(), pieces.end()};
}

std::string JoinColons(const std::vector<std::string>& pieces) {
  return absl::StrJoin(pieces, ":");
}

// The set drops a value that several linters or runtimes share and sorts the rest, so the joined
// text does not depend on the order of collection.
void AddEntries(const base::ProcessEnvironment& env, EnvValues& values) {
  for (const std::string& entry : env.entries()) {
    values[std::string(base::EnvEntryName(entry))].insert(
        std::string(base::EnvEntryValue(entry)));
  }
}

// Adds to what linter_envs already holds, so calls for several linters merge. A linter whose
// definition or command is disabled adds nothing but a log line.
void CollectLinter(const lint::Linter& linter, EnvValues& linter_envs) {
  if (!linter.definition().enabled || !linter.command().enabled) {
    spdlog::error("'{}' is not enabled", linter.name());
    return;
  }
  // Asked in reverse order of adding: inherited variables, the linter's own
  // keys, then the keys only a lint run can answer.
  base::TemplateResolver resolver;
  resolver.Add(base::ExecUnsupportedKeysReplacer());
  resolver.Add(linter.GetKeyReplacer());
  resolver.Add(base::GetInheritedEnvironmentReplacer({}, environ));
  AddEntries(linter.BuildEnvironment(base::ProgramEnvironment(), resolver,
                                     linter.runtime(), /*parser=*/false),
             linter_envs);
}

// Searches all linters, enabled or not, so that RunExec() can tell an unknown name from a disabled
// one. The name must be equal, case included; null when none is.
const lint::Linter* FindLinter(const lint::LintContext& lint,
                               const std::string& name) {
  for (const lint::Linter* linter : lint.AllLinterSet()) {
    if (linter->name() == name) return linter;
  }
  return nullptr;
}

void PrintVerbose(const fs::path& report) {
  // The badge is styled whatever the colour setting.
  std::fputs(
      fmt::format(fmt::emphasis::bold | fmt::fg(fmt::terminal_color::black) |
                      fmt::bg(fmt::terminal_color::bright_white),
                  "  VERBOSE  ")
          .c_str(),
      stdout);
  std::error_code error;
  // If the working directory cannot be read, current_path(error) gives an empty path; an absolute
  // report has no relative form against that, so the result is empty and the full path is shown.
  fs::path shown = report.lexically_relative(fs::current_path(error));
  if (shown.empty()) shown = report;
  std::fputs(fmt::format("\n\n exec  {}\n", shown.native()).c_str(), stdout);
}

int RunExec(context::AppContext& context, const ExecOptions& options) {
  std::ignore = context.GetTorvyContext();
  std::FILE* out = context.out.stream();
  if (options.args.empty()) {
    base::PrintError(
        out, context.color,
        "Must precede command with '--' like: `torvy exec -- env`");
    return 1;
  }
  const lint::LintContext lint(context, lint::SessionType::kCli, std::nullopt,
                               /*formatters_only=*/false, {});
  EnvValues linter_envs;
  EnvValues runtime_envs;
  if (options.linter) {
    const lint::Linter* linter = FindLinter(lint, *options.linter);
    if (linter == nullptr) {
      base::PrintError(out, context.color,
                       "--linter='{}' did not match any linter",
                       *options.linter);
      return 1;
    }
    // Checked here although CollectLinter() checks it too: that one only logs, and the command
    // would then run without the linter's variables.
    if (!linter->definition().enabled || !linter->command().enabled) {
      base::PrintError(out, context.color,
                       "Cannot execute. '{}' is not enabled.", *options.linter);
      return 1;
    }
    CollectLinter(*linter, linter_envs);
  } else {
    for (const lint::Linter* linter : lint.EnabledLinterSet()) {
      CollectLinter(*linter, linter_envs);
    }
    for (const runtimes::Runtime* runtime :
         lint.torvy_context()->GetRuntimes()) {
      if (runtime->IsEnabled()) {
        AddEntries(runtimes::ResolveRuntimeEnvironment(*runtime), runtime_envs);
      }
    }
  }

  base::ProcessEnvironment env = base::ProgramEnvironment();
  // Each call puts its PATH values in front, so with /r from a runtime and /l from a linter,
  // "/usr/bin" becomes "/l:/r:/usr/bin". For any other name that both maps hold, the linters'
  // value replaces the runtimes'.
  ApplyEnvValues(runtime_envs, env);
  ApplyEnvValues(linter_envs, env);
  DownloadsFirstOnPath(config::GetDownloadCacheDir().native(), env);
  if (std::optional<std::string_view> path = env.Get("PATH")) {
    spdlog::info("PATH Is set to {}", *path);
  }

  // The lookup gets the child's environment, so a tool from the directories added above is found.
  // It must come before env is moved into the execute options.
  std::optional<fs::path> binary = base::TrySearchPath(options.args[0], env);
  if (!binary) {
    base::PrintError(out, context.color, "command not found: '{}'",
                     options.args[0]);
    return 1;
  }
  std::vector<std::string> command = options.args;
  // Only the program word is replaced by the resolved path; the report below still names the
  // command as the user typed it, from options.args.
  command[0] = binary->native();
  base::ExecuteOptions execute;
  execute.env = std::move(env);
  // Both streams are held until the child ends and then written as two blocks, standard output
  // first, so their interleaving is not kept.
  execute.capture_stdout = true;
  execute.capture_stderr = true;
  const base::ExecutionResult result = base::Execute(command, execute);
  // Flushed before the child's bytes go to stdout, so that text already written to the context's
  // stream does not appear after them.
  std::fflush(out);
  std::fwrite(result.std_out.data(), 1, result.std_out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(result.std_err.data(), 1, result.std_err.size(), stderr);
  if (options.verbose) {
    std::string words;
    for (const std::string& word : options.args) {
      words += (words.empty() ? "" : " ") + word;
    }
    context::ReportFile report = context::WriteReport(
        context.paths.get(), fmt::format("exec [{}]", words));
    report.emitter << YAML::BeginMap;
    result.ToString(report.emitter);
    report.emitter << YAML::EndMap;
    PrintVerbose(report.path);
  }
  return result.exit_code;
}

}  // namespace

void ApplyEnvValues(const EnvValues& values, base::ProcessEnvironment& env) {
  for (const auto& [name, set] : values) {
    std::string value = JoinColons({set.begin(), set.end()});
    if (name == "PATH") {
      // Get() returns a view, so the old PATH is copied into value before Set() replaces it.
      value += ":" + std::string(env.Get("PATH").value_or(""));
    }
    env.Set(name, value);
  }
}

void DownloadsFirstOnPath(const std::string& download_dir,
                          base::ProcessEnvironment& env) {
  const std::optional<std::string_view> path = env.Get("PATH");
  if (!path) return;
  // SplitColons() copies the pieces, which lets the list outlive the value that Set() replaces
  // below. The partition is stable because the order within each group decides which of two
  // equally named tools is found.
  std::vector<std::string> entries = SplitColons(*path);
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const std::string& entry) {
                          return entry.starts_with(download_dir);
                        });
  env.Set("PATH", JoinColons(entries));
}

int Exec(context::AppContext& context, const ExecOptions& options) {
  const int exit_code = RunExec(context, options);
  telemetry::TrackEvent(context, "exec", {});
  return exit_code;
}

}  // namespace torvy::cli::shell
