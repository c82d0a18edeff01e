/*
 * Sets up the state one lint execution shares and hands out a settings digest per linter and tree.
 * Create makes the database first, then the context that owns it, and last lets the targets'
 * linters register on the finished context. The mutex guards only the digest map; the hashing is
 * left to the once flags inside a digest.
 */
#include "torvy/cli/lint/context/execution_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {
namespace {

// The pointer is borrowed, from the session or from a static that outlives it, and is not null
// even without a session.
base::AbstractStatusReporter* ReporterOf(const SessionContext* session) {
  static base::NullStatusReporter null_reporter;
  if (session == nullptr || session->status_reporter_ == nullptr) {
    return &null_reporter;
  }
  return session->status_reporter_.get();
}

}  // namespace

// The reporter is taken from session_ because the parameter has been moved from by then. This
// relies on session_ being declared before task_manager_ in the class.
ExecutionContext::ExecutionContext(
    std::shared_ptr<SessionContext> session,
    std::unique_ptr<CompileCommandsDatabase> database, context::AppContext* app,
    std::string upstream_ref, bool write_reports, uint64_t execution_id)
    : session_(std::move(session)),
      compile_commands_database_(std::move(database)),
      app_(app),
      basic_include_scanner_(std::make_unique<BasicIncludeScanner>()),
      compile_commands_include_scanner_(
          std::make_unique<CompileCommandsIncludeScanner>()),
      upstream_ref_(std::move(upstream_ref)),
      write_reports_(write_reports),
      execution_id_(execution_id),
      // The reporter belongs to the session, which this context holds.
      task_manager_(ReporterOf(session_.get())) {}

ExecutionContext::~ExecutionContext() = default;

// The first request stores an empty digest under the pair and later ones share it. The caller gets
// its own shared_ptr, since a reference into the map would not survive a rehash.
std::shared_ptr<ExecutionContext::SettingsDigest>
ExecutionContext::SettingsDigestOf(const void* linter, bool upstream) {
  std::lock_guard lock(settings_mutex_);
  std::shared_ptr<SettingsDigest>& digest =
      settings_digests_[{linter, upstream}];
  if (digest == nullptr) digest = std::make_shared<SettingsDigest>();
  return digest;
}

// A miss inserts nothing. A hit shows only that the entry was made, not that its hash has been
// computed.
std::shared_ptr<ExecutionContext::SettingsDigest>
ExecutionContext::FindSettingsDigest(const void* linter, bool upstream) {
  std::lock_guard lock(settings_mutex_);
  const auto found = settings_digests_.find({linter, upstream});
  return found != settings_digests_.end() ? found->second : nullptr;
}

std::shared_ptr<ExecutionContext> ExecutionContext::Create(
    const LintContext& lint_context,
    const std::vector<LinterQueryResult>& targets,
    const std::string& workspace_root, std::shared_ptr<SessionContext> session,
    std::string upstream_ref, bool write_reports, uint64_t execution_id,
    size_t run_parts) {
  context::AppContext& app = lint_context.app();
  // WORKSPACE is looked for at the repository root, whatever the session's
  // root.
  const std::filesystem::path repo_root =
      app.paths != nullptr ? app.paths->repo_root
                           : std::filesystem::path(workspace_root);
  std::unique_ptr<CompileCommandsDatabase> database =
      MakeCompileCommandsDatabaseFactory(
          app, base::AbsolutePath(std::filesystem::absolute(repo_root)))
          ->Create(workspace_root);

  std::shared_ptr<ExecutionContext> context(new ExecutionContext(
      std::move(session), std::move(database), &app, std::move(upstream_ref),
      write_reports, execution_id));
  context->run_parts_ = std::max<size_t>(run_parts, 1);
  // Registration follows target order, and an exception from it discards the context. Each target
  // needs a non-null linter.
  for (const LinterQueryResult& target : targets) {
    target.linter->AddCompileCommandsTarget(target.path.string(), *context);
  }
  return context;
}

}  // namespace torvy::cli::lint
