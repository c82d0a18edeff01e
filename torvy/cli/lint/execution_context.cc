/*
 * Assembles what one lint execution works with: the session, a database of compile commands, the
 * include scanners and a task manager. Create reads the configuration, chooses between Bazel and
 * JSON as the source of compile commands, builds the database through the matching factory and
 * passes it to the constructor. Only then does it let each target's linter register the target,
 * because that step needs the finished context.
 */
#include "torvy/cli/lint/execution_context.h"

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/lint_context.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/lint/session_context.h"

namespace torvy::cli::lint {
namespace {

// Gives a usable reporter in every case, so the task manager needs no null check. The fallback is
// static and therefore outlives any context that holds the pointer; the caller owns neither
// reporter.
base::AbstractStatusReporter* ReporterOf(const SessionContext* session) {
  static base::NullStatusReporter null_reporter;
  if (session == nullptr || session->status_reporter_ == nullptr) {
    return &null_reporter;
  }
  return session->status_reporter_.get();
}

std::vector<std::string> ToVector(
    const google::protobuf::RepeatedPtrField<std::string>& field) {
  return std::vector<std::string>(field.begin(), field.end());
}

}  // namespace

// An explicit setting wins over what is on disk. Only the unspecified value looks at the
// repository, where an entry named WORKSPACE at the root selects Bazel. The two extreme integers
// throw, while any other number without a case of its own falls back to JSON.
CompileCommandsKind ChooseCompileCommandsKind(
    int32_t configured, const std::filesystem::path& repo_root) {
  switch (configured) {
    case proto::v1::COMPILE_COMMANDS_BAZEL:
      return CompileCommandsKind::kBazel;
    case proto::v1::COMPILE_COMMANDS_JSON:
      return CompileCommandsKind::kJson;
    case proto::v1::COMPILE_COMMANDS_UNSPECIFIED:
      // Any file-system object counts, a dangling link included.
      return std::filesystem::exists(
                 std::filesystem::symlink_status(repo_root / "WORKSPACE"))
                 ? CompileCommandsKind::kBazel
                 : CompileCommandsKind::kJson;
    case INT32_MAX:
    case INT32_MIN:
      throw std::runtime_error(fmt::format(
          "No matching CompileCommands enum value: {}", configured));
    default:
      return CompileCommandsKind::kJson;
  }
}

// The task manager is given the reporter through session_, not through the parameter, which has
// been moved from by then. Members are initialized in the order of their declaration, so session_
// has to stay declared before task_manager_.
ExecutionContext::ExecutionContext(
    std::shared_ptr<SessionContext> session,
    std::unique_ptr<CompileCommandsDatabase> database, context::AppContext* app,
    std::string upstream_ref, bool write_reports, uint64_t execution_id)
    : session_(std::move(session)),
      compile_commands_database_(std::move(database)),
      app_(app),
      basic_include_scanner_(MakeBasicIncludeScanner()),
      compile_commands_include_scanner_(MakeCompileCommandsIncludeScanner()),
      upstream_ref_(std::move(upstream_ref)),
      write_reports_(write_reports),
      execution_id_(execution_id),
      // The reporter belongs to the session, which this context holds.
      task_manager_(ReporterOf(session_.get())) {}

ExecutionContext::~ExecutionContext() = default;

std::shared_ptr<ExecutionContext> ExecutionContext::Create(
    const LintContext& lint_context,
    const std::vector<LinterQueryResult>& targets,
    const std::string& workspace_root, std::shared_ptr<SessionContext> session,
    std::string upstream_ref, bool write_reports, uint64_t execution_id) {
  context::AppContext& app = lint_context.app();
  const std::shared_ptr<context::TorvyContext> torvy = app.TryGetTorvyContext();
  std::vector<std::string> flags =
      ToVector(torvy->config().lint().extra_compilation_flags());
  // Holding this pointer keeps the configuration alive for the reference `lint` taken from it
  // below.
  const std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      app.TryGetTorvyConfigPb();
  const proto::v1::LintConfig& lint = config->lint();

  std::filesystem::path repo_root;
  // Without paths the root stays empty, and WORKSPACE is then looked up relative to the current
  // directory.
  if (app.paths != nullptr) repo_root = app.paths->repo_root;
  std::unique_ptr<CompileCommandsDatabaseFactory> factory;
  // Just one branch runs, so both can move `flags` into their factory.
  switch (ChooseCompileCommandsKind(lint.compile_commands(), repo_root)) {
    case CompileCommandsKind::kBazel:
      factory = MakeBazelDatabaseFactory(&app, std::move(flags));
      break;
    case CompileCommandsKind::kJson:
      factory = MakeJsonDatabaseFactory(ToVector(lint.compile_commands_roots()),
                                        std::move(flags));
      break;
  }
  // The factory lasts only until this function returns, while the database moves on into the
  // context.
  std::unique_ptr<CompileCommandsDatabase> database =
      factory->Create(workspace_root);

  std::shared_ptr<ExecutionContext> context(new ExecutionContext(
      std::move(session), std::move(database), &app, std::move(upstream_ref),
      write_reports, execution_id));
  for (const LinterQueryResult& target : targets) {
    // The linter receives the context by reference and adds the target's path to it, so the
    // database must already be in place.
    target.linter->AddCompileCommandsTarget(target.path.string(), *context);
  }
  return context;
}

}  // namespace torvy::cli::lint
