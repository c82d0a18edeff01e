// One run of a linter command: its command line and environment, the child
// process under a time limit, the judgement of its exit code, the optional
// parser program, the report, and the hand-over to the output parser:
// Linter::Lint().
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/failure_report.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/action_template_resolver.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/parse_failure_report.h"
#include "torvy/cli/lint/context/run_slots.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_templates.h"
#include "torvy/cli/lint/linters/interface.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// kIssues says only that the output is worth parsing; the parser may still find nothing in it.
// kError does not have to end the run either: Run turns it into kIssues when ThrowExitCodeError
// returns instead of throwing.
enum class Outcome { kNoIssues, kIssues, kError };

bool Contains(const std::vector<int32_t>& codes, int32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Error codes win over the others. Without success codes every code that
// is listed nowhere means issues: such a command only names its failures.
Outcome Classify(const LinterCommand& command, int32_t code) {
  // The order of the tests settles codes that are listed twice. With error codes {2}, no-issues
  // codes {0} and success codes {1}, code 1 gives kIssues and code 3 falls through to kError. With
  // the success codes left empty, code 3 gives kIssues as well.
  if (Contains(command.error_codes, code)) return Outcome::kError;
  if (Contains(command.no_issues_codes, code)) return Outcome::kNoIssues;
  if (command.success_codes.empty() || Contains(command.success_codes, code)) {
    return Outcome::kIssues;
  }
  return Outcome::kError;
}

// Wall-clock time in microseconds, the unit of the durations kept in the record and the action.
// The elapsed value of an execution result is in nanoseconds, so the two must not be mixed.
int64_t MicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The session's environment; the program's own without a session.
base::ProcessEnvironment RunSessionEnvironment(
    const ExecutionContext& execution) {
  if (execution.session_ != nullptr) return execution.session_->environment_;
  return base::ProgramEnvironment();
}

// A child is never left to run forever: without a time limit of its own an
// action gets its linter's.
int64_t TimeoutMicros(const LintAction& action,
                      const LinterDefinition& definition) {
  // The action's limit wins only when it is positive. An action with 0 and a linter with
  // run_timeout 600000 give 600000 ms, which is 600000000 microseconds.
  int64_t ms = action.time_limit_ms;
  if (ms <= 0) ms = definition.run_timeout;
  return ms > 0 ? ms * 1000 : 0;
}

// Gives each path of the action a factory without diagnostics, so a path that was checked without
// findings still appears in the map. It copies record.duration, so it must run after Run has set
// that.
LintResultsMap EmptyResults(const Linter& linter, const LintAction& action,
                            const ActionResult& record) {
  ResultsBase base;
  base.linter_name = linter.definition().name;
  base.is_formatter = linter.command().kind == CommandKind::kFormat;
  base.duration = record.duration;
  const std::string group = FileGroupName(record);
  LintResultsMap results;
  for (const base::RelativePath& path : action.paths) {
    // A path listed twice in the action still gets one factory.
    if (results.contains(path)) continue;
    results.emplace(path, std::make_shared<DiagnosticsLintResults::Factory>(
                              base, group, std::vector<Diagnostic>{}));
  }
  return results;
}

// Keeps the names that exist under root, in the order given. They are returned as they were passed
// in, relative to root, not as joined paths.
std::vector<std::string> ExistingNames(
    const base::AbsolutePath& root,
    const std::vector<base::RelativePath>& names) {
  std::vector<std::string> found;
  for (const base::RelativePath& name : names) {
    // A dangling link still names a configuration the tool would read.
    if (fs::exists(fs::symlink_status((root / name.path()).path()))) {
      found.push_back(name.string());
    }
  }
  return found;
}

// Writes the record to a report file and stores its path in action.report. Without an app context
// WriteReport gets a null paths pointer.
void WriteRunReport(const ExecutionContext& execution, LintAction& action,
                    const ActionResult& record) {
  const std::string label = FormatLintActionLabel(action);
  {
    const config::Paths* paths =
        execution.app_ != nullptr ? execution.app_->paths.get() : nullptr;
    ReportFile report =
        context::WriteReport(paths, fmt::format("Check [{}]", label));
    FormatLintAction(report.emitter, record);
    // Made absolute so that the stored path does not depend on the working directory of whoever
    // reads it later.
    action.report = base::AbsolutePath(fs::absolute(report.path));
  }
  spdlog::debug("{} executed ({})", label,
                action.report ? action.report->string() : "no report");
}

// Whether an error exit of `run` is the tool's own verdict: not the shell's
// codes for a program it could not start or that a signal ended, not a full
// disk, and not what the runtime takes for a broken installation.
bool FailedByExitCode(const Linter& linter, const base::ExecutionResult& run) {
  if (run.exit_status != base::ExitStatus::kExited) return false;
  // For example 127 is the shell's code for a command not found, and 137 is 128 + 9, a process
  // ended by SIGKILL.
  if (run.exit_code >= 126) return false;
  // Both streams are searched, whichever one the linter's findings are read from.
  for (const std::string* output : {&run.std_err, &run.std_out}) {
    if (output->find("ENOSPC") != std::string::npos ||
        output->find("No space left on device") != std::string::npos) {
      return false;
    }
  }
  if (const runtimes::Runtime* runtime = linter.runtime()) {
    // The runtime reports a broken installation by throwing. Here the throw serves only as an
    // answer, so it is swallowed and becomes false.
    try {
      runtime->CheckExecutionResult(run);
    } catch (...) {
      return false;
    }
  }
  return true;
}

// The run itself; Linter::Lint wraps what it throws.
LintResultsMap Run(
    const Linter& linter, ExecutionContext& execution,
    const base::AbsolutePath& workspace, const base::AbsolutePath& run_root,
    LintAction& action,
    const std::shared_ptr<base::ProcessCancellationHandler>& cancellation,
    ActionResult& record) {
  const LinterCommand& command = linter.command();
  const LinterDefinition& def = linter.definition();
  linter.CheckRunnable();
  // The parser step below picks its input by the record's value, not by the command's.
  record.read_output_from = command.read_output_from;
  const base::AbsolutePath working_dir = run_root / action.directory.path();
  const base::ProcessEnvironment session_env = RunSessionEnvironment(execution);

  auto action_context = std::make_shared<ActionContext>();
  action_context->action = &action;
  base::TemplateResolver resolver = linter.GetTemplateResolver(session_env);
  resolver.Add(
      ActionBasedTemplateResolver(execution, workspace, def, *action_context));
  const base::ProcessEnvironment env = linter.BuildEnvironment(
      session_env, resolver, linter.runtime(), /*parser=*/false);
  // Both pointers refer to locals of this function. They have to be set before BuildCommand, which
  // gets this context to build the arguments.
  action_context->environment = &env;
  action_context->resolver = &resolver;
  record.action_context = action_context;
  // The record outlives this frame inside a LintActionException.
  struct Detach {
    ActionContext& context;
    ~Detach() {
      context.environment = nullptr;
      context.resolver = nullptr;
    }
  } detach{*action_context};

  std::vector<std::string> args =
      linter.BuildCommand(run_root, execution, *action_context);

  const int64_t start = MicrosNow();
  base::ExecuteOptions options;
  options.run_from = working_dir.string();
  options.env = env;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.niceness = 10;
  options.kill_on_parent_death = true;
  // A wrapper script's tool or a tool's workers end with it on a time-out.
  options.new_process_group = true;
  options.timeout = TimeoutMicros(action, def);
  options.cancellation_handler = cancellation;
  std::optional<base::File> stdin_file;
  std::string stdin_path;
  // null_stdin wins over std_in. In that case, and when neither is set, stdin_path stays empty.
  if (command.null_stdin) {
    stdin_file.emplace(base::File::Open("/dev/null", O_RDONLY, "rb"));
  } else if (command.std_in) {
    // One standard input can carry only one file, so such a command must get its paths one action
    // at a time.
    PRECONDITION(action.paths.size() == 1);
    const base::AbsolutePath input = working_dir / action.paths.front().path();
    stdin_file.emplace(base::File::Open(input.path(), O_RDONLY, "rb"));
    stdin_path = input.string();
  }
  // options holds a bare pointer, so stdin_file has to live until Execute has returned.
  if (stdin_file) options.stdin_file = &*stdin_file;
  {
    // The block ends the slot's life as soon as the linter's process is done; reading the tmpfile
    // and running the parser happen outside it. Without a session or its run_slots_ the slot stays
    // default-made and the run does not wait.
    RunSlots::Slot slot;
    if (execution.session_ != nullptr && execution.session_->run_slots_) {
      slot = execution.session_->run_slots_->Enter(cancellation.get());
    }
    record.linter = base::Execute(std::move(args), options);
  }

  // A tmpfile is looked for only if its path was recorded in the action context. If the file is
  // missing, the run goes on with a warning and record.tmpfile is left as it was.
  if (auto it = action_context->recorded_values.find("tmpfile");
      it != action_context->recorded_values.end()) {
    if (!fs::exists(fs::symlink_status(it->second))) {
      spdlog::warn("tmpfile was expected but not generated.");
    } else {
      record.tmpfile =
          base::File::Open(it->second, O_RDONLY, "rb").ReadRemaining();
    }
  }
  // Execute's result replaced the whole of record.linter, so fields of the invocation can be
  // filled in only after it. This one is set before AfterRun, which therefore sees it.
  record.linter.invocation.stdin_path = stdin_path;
  linter.AfterRun(record);

  base::ExecutionCommand& invocation = record.linter.invocation;
  // Filled in before the exit status is judged, so that a LintActionException for a time-out or an
  // error code carries them too. The names are looked up under run_root, not under the action's
  // directory.
  invocation.affects_cache = ExistingNames(run_root, def.affects_cache);
  invocation.direct_configs = ExistingNames(run_root, command.direct_configs);
  invocation.run_from = working_dir.string();
  invocation.relative_dir = action.directory;

  Outcome outcome = Outcome::kError;
  switch (record.linter.exit_status) {
    case base::ExitStatus::kTimeout:
      // The division drops fractions: a run of 90.9 seconds is reported as 90.
      throw base::ExternalException(
          fmt::format("{} timed out after {} seconds", def.name,
                      record.linter.elapsed / 1'000'000'000));
    case base::ExitStatus::kCancelled:
      linter.ThrowCancelled();
      // A cancelled run never goes on, whatever an override did.
      throw LintCancellationException(def.name);
    case base::ExitStatus::kExited:
    case base::ExitStatus::kAbnormal:
      outcome = Classify(command, record.linter.exit_code);
      break;
  }
  // An abnormal end comes here even if its code is listed as a success. If ThrowExitCodeError then
  // returns, the outcome from Classify stands, and only kError is changed.
  if (outcome == Outcome::kError ||
      record.linter.exit_status == base::ExitStatus::kAbnormal) {
    // The batch test comes before ThrowExitCodeError, so a failed batch is not judged by its exit
    // code. Lint passes this exception on unwrapped.
    if (action.batch) {
      spdlog::debug("{}: Throwing batch cancellation", action.linter);
      throw BatchFailureException();
    }
    // The flag is set before the call because a throw takes the record along in the
    // LintActionException. It is cleared only when the call returns, as the run then does not
    // count as failed.
    record.failed_by_exit_code = FailedByExitCode(linter, record.linter);
    linter.ThrowExitCodeError(record);
    record.failed_by_exit_code = false;
    // The linter accepted the code after all; its output is still read.
    if (outcome == Outcome::kError) outcome = Outcome::kIssues;
  }

  // The parser runs for kIssues only, which includes an error code the linter accepted. With
  // kNoIssues the output is not read at all.
  if (outcome == Outcome::kIssues && command.parser) {
    // A resolver of its own: it knows the linter's exit code but lacks the action-based
    // replacements that the linter's resolver has.
    base::TemplateResolver parser_resolver =
        linter.GetTemplateResolver(session_env);
    parser_resolver.Add(linter.GetKeyReplacer());
    parser_resolver.Add(ExitCodeReplacer(record.linter.exit_code));
    const runtimes::Runtime* parser_runtime = nullptr;
    if (command.parser->runtime) {
      parser_runtime = linter.context().torvy_context()->FindRuntime(
          *command.parser->runtime);
      if (parser_runtime != nullptr) {
        parser_resolver.Add(parser_runtime->GetKeyReplacer());
      }
    }
    base::File input = base::File::TempFile();
    switch (record.read_output_from) {
      case ReadOutputFrom::kStdout:
        input.Write(record.linter.std_out);
        break;
      case ReadOutputFrom::kStderr:
        input.Write(record.linter.std_err);
        break;
      case ReadOutputFrom::kTmpFile:
        input.Write(record.tmpfile);
        break;
      default:
        throw base::ExternalException("read_output_from is not specified");
    }
    // The bytes must leave our buffer, and the position must go back to the start, before the
    // child inherits the file. Otherwise the parser could miss data or begin reading at the end.
    input.Flush();
    input.Seek(0, SEEK_SET);
    const base::ProcessEnvironment parser_env = linter.BuildEnvironment(
        session_env, parser_resolver, parser_runtime, /*parser=*/true);
    ActionContext parser_context;
    parser_context.action = &action;
    parser_context.environment = &parser_env;
    parser_context.resolver = &parser_resolver;
    std::vector<std::string> parser_args =
        BuildArgs(base::SplitShellWords(command.parser->run), parser_context,
                  NoCompileArguments(), std::nullopt);
    // The copy keeps the working directory, process group, cancellation handler and time limit.
    // The parser thus gets the full limit again, not what the linter left of it.
    base::ExecuteOptions parser_options = options;
    parser_options.env = parser_env;
    parser_options.stdin_file = &input;
    record.parser = base::Execute(std::move(parser_args), parser_options);
  }

  // Spans the linter and, if there was one, the parser. It is set before the checks below, so a
  // record that one of them sends up in an exception has its duration.
  record.duration = MicrosNow() - start;
  action.action_duration = record.duration;
  // Applied to accepted exit codes too: a runtime may find a broken installation in a run whose
  // code looked fine.
  if (const runtimes::Runtime* runtime = linter.runtime()) {
    runtime->CheckExecutionResult(record.linter);
  }
  if (record.parser) {
    switch (record.parser->exit_status) {
      case base::ExitStatus::kTimeout:
        throw base::ExternalException(
            fmt::format("{} parser timed out after {} seconds", def.name,
                        record.parser->elapsed / 1'000'000'000));
      case base::ExitStatus::kCancelled:
        linter.ThrowCancelled();
        throw LintCancellationException(def.name);
      default:
        if (const runtimes::Runtime* runtime = linter.runtime()) {
          runtime->CheckExecutionResult(*record.parser);
        }
        // The parser's own code: the linter's says nothing about it.
        if (record.parser->exit_code != 0) {
          throw base::ExternalException(
              fmt::format("{} parser exited with exit_code={}", def.name,
                          record.parser->exit_code));
        }
    }
  }

  // Comes before ParseResult, so the report is there even if parsing fails.
  if (execution.write_reports_) WriteRunReport(execution, action, record);

  if (outcome == Outcome::kNoIssues) {
    return EmptyResults(linter, action, record);
  }
  LintResultsMap results;
  // The exceptions named first are expected ends of a run and go up without a Sentry report. They
  // must stand before std::exception, which would otherwise catch and report those derived from
  // it.
  try {
    results = linter.ParseResult(record);
  } catch (const DiscardError&) {
    throw;
  } catch (const LintCancellationException&) {
    throw;
  } catch (const BatchFailureException&) {
    throw;
  } catch (const base::UserException&) {
    throw;
  } catch (const std::exception& e) {
    const ParseFailureReport report =
        MakeParseFailureReport(linter, execution, action, record);
    sentry::TryReportException(
        e, fmt::format("Exception in ParseResult Linter: {}", def.name),
        report.tags, report.contexts);
    throw;
  }
  // A fix inside a character would leave the file no longer UTF-8.
  for (const auto& [path, factory] : results) {
    if (const auto* diagnostics =
            dynamic_cast<const DiagnosticsLintResults::Factory*>(
                factory.get())) {
      diagnostics->ThrowIfFixesSplitCharacters(run_root);
    }
  }
  return results;
}

}  // namespace

// Run fills the record step by step, so a failure carries whatever was known when it struck.
// Exceptions that steer the caller keep their own type; anything else, UserException included, is
// nested inside a LintActionException.
LintResultsMap Linter::Lint(
    ExecutionContext& execution, const base::AbsolutePath& workspace,
    const base::AbsolutePath& run_root, const base::AbsolutePath& fallback_root,
    LintAction& action,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) const {
  // Declared outside the try block so that the last handler can still read it.
  ActionResult record(workspace, run_root, fallback_root, action.paths);
  try {
    return Run(*this, execution, workspace, run_root, action, cancellation,
               record);
  } catch (const DiscardError&) {
    throw;
  } catch (const LintCancellationException&) {
    throw;
  } catch (const BatchFailureException&) {
    throw;
  } catch (...) {
    std::throw_with_nested(LintActionException(record));
  }
}

}  // namespace torvy::cli::lint
