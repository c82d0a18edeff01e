// The linter operations outside a lint run: the health check after an
// installation, the workspace's prepare step and the result-cache key.
#include "torvy/cli/lint/context/linter_health.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/sw.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_templates.h"
#include "torvy/cli/lint/definition/missing_tool.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

using tools::HealthCheckResult;
using tools::HealthCheckStatus;

// A child that outlived its time limit.
[[noreturn]] void ThrowTimedOut(const std::string& command,
                                int64_t timeout_ms) {
  // Inside Linter::HealthCheck the std::runtime_error handler catches this, so a timeout becomes a
  // kFailed verdict that carries this text and does not reach the caller as an exception.
  throw std::runtime_error(
      fmt::format("'{}' did not finish within {} ms", command, timeout_ms));
}

// The session's environment when there is one, else the program's own. The reference points into
// the session or at the static below, so a caller must not keep it beyond the session's life.
const base::ProcessEnvironment& SessionEnvironment(
    const ExecutionContext& execution) {
  // Read once, on the first call, even if that call has a session; later changes to the process
  // environment are not seen here. The object is never deleted, so the reference stays valid
  // during static destruction too.
  static const base::ProcessEnvironment* const program =
      new base::ProcessEnvironment(base::ProgramEnvironment());
  if (execution.session_ != nullptr) return execution.session_->environment_;
  return *program;
}

// Each token is named once, in the order it first appeared: tokens a, b, a give "Tokens 'a,b'
// could not be resolved for input", while a, a give the singular "Token 'a'". The singular depends
// on the count after duplicates are dropped.
std::string UnknownTokensMessage(const base::UnknownTokensException& e) {
  std::vector<std::string> tokens;
  for (const std::string& token : e.tokens()) {
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
      tokens.push_back(token);
    }
  }
  return fmt::format(
      "Health check failed. {} '{}' could not be resolved for input",
      tokens.size() == 1 ? "Token" : "Tokens", fmt::join(tokens, ","));
}

}  // namespace

// The result is in milliseconds and always positive: an unset, zero or negative action_timeout
// falls through to the default, so zero does not mean "no limit".
int64_t PreparationTimeoutMs(const SessionContext* session) {
  if (session != nullptr && session->options_.action_timeout &&
      *session->options_.action_timeout > 0) {
    return *session->options_.action_timeout;
  }
  return kDefaultPreparationTimeoutMs;
}

// The cases go from cheap to costly: npm packages are decided by a PATH search alone, linters that
// Torvy installs or that have a runtime get no reason, and only the remaining ones have their
// health check run.
std::optional<std::string> WhyNotInstalledHere(const Linter& linter,
                                               int64_t timeout_ms) {
  const LinterDefinition& definition = linter.definition();
  const std::string& name = definition.name;
  const auto hint = [&] {
    // InstallHint may know nothing about a linter and return an empty string; the general advice
    // then keeps the parentheses in the messages below from being empty.
    std::string known = InstallHint(name);
    return known.empty() ? fmt::format("put {} on the PATH", name) : known;
  };
  // An npm package is installed by Torvy through the system's Node.js.
  if (definition.runtime == runtimes::RuntimeType::kNode &&
      definition.package) {
    const base::ProcessEnvironment env = base::ProgramEnvironment();
    // Both programs are needed, so the first one missing already decides the answer.
    for (const char* program : {"node", "npm"}) {
      if (!base::TrySearchPath(program, env)) {
        return fmt::format(
            "{} is not installed (Torvy installs it with Node.js and npm: "
            "apt install nodejs npm)",
            name);
      }
    }
    return std::nullopt;
  }
  // A linter that installs nothing runs the copy on the PATH.
  if (!definition.InstallsNothing() || definition.runtime.has_value()) {
    return std::nullopt;
  }
  HealthCheckResult health;
  try {
    health =
        linter.HealthCheck(base::ProgramEnvironment(), timeout_ms, nullptr);
  } catch (const std::exception& e) {
    // HealthCheck turns std::runtime_error into a verdict itself; what arrives here is some other
    // exception, or one thrown outside its try block, such as by a tool's own check.
    return fmt::format("{} does not run here: {} ({})", name, e.what(), hint());
  }
  // Only kRepairRequired yields a reason. The other verdicts, kFailed and kNotSupported among
  // them, return nothing.
  if (health.status != HealthCheckStatus::kRepairRequired) {
    return std::nullopt;
  }
  // This prefix must match the message that Linter::HealthCheck gives for BinaryNotFoundException.
  // If that wording changes alone, a missing program is reported as one whose version command
  // fails.
  if (health.message.starts_with("Binary not found")) {
    return fmt::format("{} is not installed ({})", name, hint());
  }
  return fmt::format("{} does not run here: its version command fails ({})",
                     name, hint());
}

// Tools with health checks of their own take precedence; the linter's version command is run only
// when no tool gave a verdict. Cancellation leaves as an exception and is never returned as a
// status.
HealthCheckResult Linter::HealthCheck(
    const base::ProcessEnvironment& environment, int64_t timeout_ms,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) const {
  std::optional<HealthCheckResult> last;
  for (const tools::Tool* tool : tools_) {
    // Null entries and tools without checks are passed over and leave `last` unset, so a linter
    // with only such tools still reaches its version command.
    if (tool == nullptr || tool->health_checks().empty()) continue;
    try {
      last = tool->HealthCheck(timeout_ms, cancellation);
    } catch (const tools::HealthCheckCancelled&) {
      // Translates the tool's cancellation into the one that callers of the linter see, the same
      // as at the end of this method.
      ThrowCancelled();
    }
    // The first bad verdict wins. Without this return a later healthy tool would overwrite `last`
    // and hide the broken one.
    if (last->status == HealthCheckStatus::kRepairRequired ||
        last->status == HealthCheckStatus::kFailed) {
      return *last;
    }
  }
  if (last) return *last;

  const VersionCommand& version_command = definition().version_command;
  if (version_command.run.empty()) {
    return {HealthCheckStatus::kNotSupported,
            "Linter does not support HealthCheck"};
  }

  // Resolving templates and building the environment stand inside the try as well, so an unknown
  // token there becomes a kFailed verdict too.
  try {
    base::TemplateResolver resolver = GetTemplateResolver(environment);
    const base::ProcessEnvironment env =
        BuildEnvironment(environment, resolver, runtime_, /*parser=*/false);
    // BuildArgs is given a context, but a version check has no real action, so an empty one
    // serves. The context holds plain pointers to these locals, which must outlive the call.
    LintAction action;
    ActionContext action_context;
    action_context.action = &action;
    action_context.environment = &env;
    action_context.resolver = &resolver;
    const std::vector<std::string> argv =
        BuildArgs(base::SplitShellWords(version_command.run), action_context,
                  NoCompileArguments(), std::nullopt);
    SPDLOG_INFO("Trying to execute '{}' with path {}", version_command.run,
                env.Get("PATH").value_or(""));

    base::ExecuteOptions options;
    options.env = env;
    options.capture_stdout = true;
    options.capture_stderr = true;
    // A positive nice value lowers the child's scheduling priority, so the check yields to other
    // work.
    options.niceness = 10;
    // The option takes a unit a thousand times finer than milliseconds: 5000 ms is passed as
    // 5000000.
    options.timeout = timeout_ms * 1000;
    options.cancellation_handler = cancellation;
    const base::ExecutionResult result = base::Execute(argv, options);
    if (result.exit_status == base::ExitStatus::kCancelled) {
      // Handled below the handlers.
    } else if (result.exit_status == base::ExitStatus::kTimeout) {
      ThrowTimedOut(version_command.run, timeout_ms);
    } else if (result.exit_status != base::ExitStatus::kExited ||
               result.exit_code != 0) {
      // Also reached when the child ended without a normal exit, so the exit code logged here need
      // not be the cause.
      SPDLOG_WARN("healthcheck {} returned stdout:\n{}\nstderr:\n{}",
                  result.exit_code, result.std_out, result.std_err);
      return {HealthCheckStatus::kRepairRequired,
              "version command did not return 0 exit code. tooling install "
              "repair required"};
    } else {
      // The version is only logged. A parse failure jumps to the handler below and does not change
      // the verdict.
      const std::string version =
          base::ParseVersion(result.std_out, version_command.parse_regex);
      spdlog::debug("{} parsed version {}", name(), version);
      return {HealthCheckStatus::kHealthy, ""};
    }
  } catch (const base::VersionNotFoundException&) {
    // By the time output is parsed the command has exited with 0, which shows that the linter
    // runs; unreadable version text is therefore no reason for a repair. Handlers are tried in
    // order, so the specific types must stay ahead of std::runtime_error.
    SPDLOG_WARN("Could not parse version from stdout");
    return {HealthCheckStatus::kHealthy, ""};
  } catch (const base::BinaryNotFoundException&) {
    // WhyNotInstalledHere compares the start of this message.
    return {HealthCheckStatus::kRepairRequired,
            "Binary not found. Next check run may repair installation"};
  } catch (const base::UnknownTokensException& e) {
    // Reported as failed and not as needing repair: the trouble is a template that does not
    // resolve, not a missing or broken binary.
    return {HealthCheckStatus::kFailed, UnknownTokensMessage(e)};
  } catch (const std::runtime_error& e) {
    return {HealthCheckStatus::kFailed,
            fmt::format("Unexpected exception thrown while running "
                        "HealthCheck {}",
                        e.what())};
  }
  // Only a cancelled check gets here; thrown outside the handlers above,
  // which would turn it into a verdict.
  ThrowCancelled();
  std::abort();  // an override that returned
}

// Runs the linter's prepare command in the workspace, or in `path` below it, and returns only on
// success or when there is no such command. A child that fails or times out surfaces as
// PreparationException with the cause nested.
void Linter::Prepare(
    ExecutionContext& execution, const std::optional<base::RelativePath>& path,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) const {
  // Nothing to run: the environment's entries need not resolve.
  std::vector<std::string> words = base::SplitShellWords(command_.prepare_run);
  if (words.empty()) return;

  const base::ProcessEnvironment& session_env = SessionEnvironment(execution);
  base::TemplateResolver resolver = GetTemplateResolver(session_env);
  base::ProcessEnvironment env =
      BuildEnvironment(session_env, resolver, runtime_, /*parser=*/false);
  // Looked up on the PATH of the linter's environment, which may differ from this process's. It
  // must happen before `env` is moved into the options, and since it precedes the try, a program
  // that is not found is not wrapped in PreparationException.
  words[0] = base::SearchPath(words[0], env).string();

  const base::AbsolutePath& workspace = execution.session_ != nullptr
                                            ? execution.session_->root_
                                            : context_->root();
  const int64_t timeout_ms = PreparationTimeoutMs(execution.session_.get());
  base::ExecuteOptions options;
  // Without a path the empty relative path is appended, which leaves the workspace root as the
  // working directory.
  options.run_from = (workspace / path.value_or(base::RelativePath())).string();
  options.env = std::move(env);
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = timeout_ms * 1000;
  options.cancellation_handler = std::move(cancellation);

  // Cancellation is only noted inside the try: thrown there, the catch-all below would wrap it as
  // a failed preparation.
  bool cancelled = false;
  try {
    const base::ExecutionResult result = base::Execute(words, options);
    if (result.exit_status == base::ExitStatus::kCancelled) {
      cancelled = true;
    } else if (result.exit_status == base::ExitStatus::kTimeout) {
      // The result travels with the exception, so whoever unwraps it can still get at the child's
      // captured output.
      throw base::ExecutionException(
          fmt::format("'{}' did not finish within {} ms", command_.prepare_run,
                      timeout_ms),
          result);
    } else if (result.exit_status != base::ExitStatus::kExited ||
               result.exit_code != 0) {
      throw base::ExecutionException(
          fmt::format("'{}' exited with exit_code={}", command_.prepare_run,
                      result.exit_code),
          result);
    }
  } catch (...) {
    // Keeps the original exception reachable through std::rethrow_if_nested, while the outer one
    // names the linter.
    std::throw_with_nested(
        PreparationException(fmt::format("Failed to prepare {}", name_)));
  }
  // Cancelled work is not a failed preparation.
  if (cancelled) ThrowCancelled();
}

// Computes the settings digest anew on each call. For many targets it is cheaper to call
// HashSettings once and hand its result to HashTargetInputs.
void Linter::HashInputs(ExecutionContext& execution,
                        const base::AbsolutePath& root,
                        base::FieldHasher& hasher,
                        const base::RelativePath& target,
                        const KnownInputs& inputs) const {
  HashTargetInputs(execution, root, hasher, target, inputs,
                   HashSettings(execution));
}

// Digests what does not depend on the target: the linter's settings, the user's config files,
// environment variables and, where the linter reads it, the repository. The fields are fed in a
// fixed order, and changing that order changes every key.
std::array<uint8_t, 16> Linter::HashSettings(
    ExecutionContext& execution, const base::AbsolutePath* shadow_root) const {
  RunInputs run;
  // The program is located only for linters with system_version_ set; otherwise the field stays
  // unset and the search is skipped.
  if (system_version_) {
    run.system_executable = SystemExecutable(SessionEnvironment(execution));
  }
  base::FieldHasher hasher;
  HashLinterSettings(*this, run, hasher);
  const base::ProcessEnvironment& session_env = SessionEnvironment(execution);
  // Both this and the variables below are worked out from the environment the child will get, so a
  // HOME set by a runtime or the definition counts, not the session's.
  HashUserConfigFiles(UserConfigFiles(session_env), hasher);
  HashSettingsVariables(
      SettingsVariables(definition().name, ChildEnvironment(session_env)),
      hasher);
  // The same for every target, as the settings are.
  if (command_.reads_repository && execution.session_ != nullptr) {
    // With a shadow root the repository's files are read from there, and the session's real root
    // is passed along with it.
    if (shadow_root != nullptr) {
      HashRepositoryInputs(*this, *shadow_root, hasher, false,
                           &execution.session_->root_);
    } else {
      HashRepositoryInputs(*this, execution.session_->root_, hasher);
    }
  }
  return hasher.Finish16();
}

// Feeds the per-target fields into the caller's hasher and does not finish it, so the caller may
// add more. `settings` should come from HashSettings for the same linter and execution.
void Linter::HashTargetInputs(ExecutionContext& execution,
                              const base::AbsolutePath& root,
                              base::FieldHasher& hasher,
                              const base::RelativePath& target,
                              const KnownInputs& inputs,
                              const std::array<uint8_t, 16>& settings) const {
  // Layout version of the key; change it with the fields fed below.
  hasher.U64(3);
  HashKnownInputs(root, inputs, hasher);
  // Whether the target may be run: a tool may say a script cannot be.
  struct stat info {};
  // stat follows symbolic links, so the mode is that of the file linked to. The flag is fed first
  // to keep a missing target apart from one without execute bits: missing feeds 0, mode 0644 feeds
  // 1 and 0, mode 0755 feeds 1 and 0111. Read and write bits do not affect the key.
  const bool found = ::stat((root / target).string().c_str(), &info) == 0;
  hasher.U8(found);
  if (found) hasher.U32(static_cast<uint32_t>(info.st_mode & 0111));
  std::optional<CompileCommand> compile_command;
  // The database is dereferenced without a check, so it must be set whenever the definition asks
  // for compile commands.
  if (definition().query_compile_commands) {
    compile_command =
        execution.compile_commands_database_->GetCompileCommand(target);
  }
  // Called even when there is no compile command, so the hasher sees that case too.
  HashCompileCommand(compile_command, hasher);
  hasher.Raw(settings.data(), settings.size());
}

// Never fails on an unresolved template: the environment passed in is returned unchanged, so
// computing a key does not stop on it.
base::ProcessEnvironment Linter::ChildEnvironment(
    const base::ProcessEnvironment& environment) const {
  // Its HOME as its child has it: a runtime or the definition may set one.
  try {
    const base::TemplateResolver resolver = GetTemplateResolver(environment);
    return BuildEnvironment(environment, resolver, runtime_, /*parser=*/false);
  } catch (const std::runtime_error& e) {
    spdlog::debug("{}: environment not resolved: {}", name_, e.what());
    return environment;
  }
}

// Adds to the linter's known user config files each config name tried in every directory above the
// repository. Paths are listed whether or not the file exists.
std::vector<std::string> Linter::UserConfigFiles(
    const base::ProcessEnvironment& environment) const {
  std::vector<std::string> paths =
      lint::UserConfigFiles(definition().name, ChildEnvironment(environment));
  // The directories above the repository as the tool's getcwd names them.
  std::error_code error;
  std::filesystem::path directory =
      std::filesystem::canonical(context_->root().path(), error);
  // canonical fails when the root does not exist or cannot be read; the root is then used as
  // written.
  if (error) directory = context_->root().path();
  std::vector<const base::RelativePath*> names;
  for (const base::RelativePath& name : command_.direct_configs) {
    names.push_back(&name);
  }
  for (const base::RelativePath& name : definition().affects_cache) {
    names.push_back(&name);
  }
  if (names.empty()) return paths;
  // The parent is taken before the names are tried, so the repository's own directory is left out.
  // From /home/a/repo the walk visits /home/a, /home and /, then stops because / has no relative
  // part. A name x.toml gives /home/a/x.toml, /home/x.toml and /x.toml, nearest first.
  while (directory.has_relative_path()) {
    directory = directory.parent_path();
    for (const base::RelativePath* name : names) {
      std::string path = (directory / name->path()).string();
      // A name may be in both lists, or its path may already be among the known files; each path
      // is kept once.
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(std::move(path));
      }
    }
  }
  return paths;
}

// Finds the program the run command starts, without running it. Nothing is returned when the
// command is empty or its first word does not resolve.
std::optional<std::filesystem::path> Linter::SystemExecutable(
    const base::ProcessEnvironment& environment) const {
  const std::vector<std::string> words = base::SplitShellWords(command_.run);
  if (words.empty()) return std::nullopt;
  try {
    base::TemplateResolver resolver = GetTemplateResolver(environment);
    const base::ProcessEnvironment env =
        BuildEnvironment(environment, resolver, runtime_, /*parser=*/false);
    std::set<std::string> used;
    // Only the first word is resolved, so an unknown token in a later argument does not hide the
    // program. The set of used tokens is demanded by the call and not needed here.
    const std::optional<std::string> program = resolver.Resolve(words[0], used);
    if (!program || program->empty()) return std::nullopt;
    if (auto found = base::TrySearchPath(*program, env)) return *found;
    // Not on the PATH, the program is returned by its resolved name, which keeps this case
    // distinct from an unknown program.
    return std::filesystem::path(*program);
  } catch (const std::runtime_error& e) {
    // The run reports this itself; the key only marks the program unknown.
    spdlog::debug("{}: program of '{}' not resolved: {}", name_, command_.run,
                  e.what());
    return std::nullopt;
  }
}

}  // namespace torvy::cli::lint
