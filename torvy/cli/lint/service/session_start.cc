// Opening and closing sessions: Start and End.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/process/heap_snapshot.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint::internal {

SessionType SessionTypeOf(int value) {
  if (value < 0 || value > 4) {
    base::ThrowUserException("'{}' is not a valid session type", value);
  }
  return static_cast<SessionType>(value);
}

namespace {

constexpr int64_t kProgressWaitMs = 200;

QueryScope QueryScopeOf(int value) {
  switch (value) {
    case pb::SESSION_SCOPE_UNSPECIFIED:
    case pb::SESSION_SCOPE_ALL:
      return QueryScope::kAll;
    case pb::SESSION_SCOPE_SECURITY:
      return QueryScope::kSecurity;
    default:
      base::ThrowUserException("'{}' is not a valid session scope", value);
  }
}

// What a session's lint work may be cancelled by: the linters that a lint of
// these files would run.
LinterQueryOptions CancellerSelection(const SessionOptions& options) {
  return LinterQueryOptions{
      .skip_file_checks = false,
      .exclude_ignored = !options.force,
      .exclude_lfs = true,
      .exclude_git_ignored = !options.force,
      .enabled_only = true,
      .exclude_empty = true,
      .exclude_too_large = true,
      .session_type = options.session_type,
      .session_scope = options.session_scope,
  };
}

}  // namespace

SessionOptions SessionOptionsFromRequest(const pb::StartRequest& request) {
  SessionOptions options;
  if (request.has_filter()) options.filter = request.filter();
  options.formatters_only = request.format_only();
  options.upstream = request.upstream();
  options.skip_upstream = request.skip_upstream();
  options.cache_enabled = request.cache_enabled();
  options.verbose = request.verbose();
  options.force = request.force();
  options.sample_size = request.sample_size();
  // Each lint action of a session on request leaves its report file.
  options.write_reports = true;
  options.index = request.index();
  if (request.has_index_file()) options.index_file = request.index_file();
  options.working_tree = !request.index() && !request.has_index_file() &&
                         !request.has_commit_ref();
  if (request.has_action_timeout_ms()) {
    options.action_timeout = request.action_timeout_ms();
  }
  // Whatever the client asks for: a client of another version (or the
  // editor's proxy) may ask for any count.
  options.num_jobs = std::min(request.num_jobs(), kMaxJobs);
  options.show_existing = request.show_existing();
  options.session_type = SessionTypeOf(request.session_type());
  if (request.has_scope())
    options.session_scope = QueryScopeOf(request.scope());
  if (request.has_commit_ref()) options.commit_ref = request.commit_ref();
  if (request.has_client_id()) options.client_id = request.client_id();
  if (request.has_htl_factories_path()) {
    options.htl_factories_path = request.htl_factories_path();
  }
  if (request.has_dump_factories_path()) {
    options.dump_factories_path = request.dump_factories_path();
  }
  if (request.has_upload_options()) {
    const pb::StartRequest::UploadOptions& upload = request.upload_options();
    UploadOptions& out = options.upload_options.emplace();
    out.api_token = upload.api_token();
    out.series_name = upload.series_name();
    out.replace = upload.replace();
    if (upload.has_upload_id()) out.upload_id = upload.upload_id();
  }
  // Without entries the linters get the daemon's own environment: an empty
  // one would leave them without PATH.
  if (!request.environment_variables().empty()) {
    base::ProcessEnvironment environment;
    for (const pb::StartRequest::EnvironmentVariable& variable :
         request.environment_variables()) {
      // The first entry of a name wins.
      if (!environment.Get(variable.name())) {
        environment.Set(variable.name(), variable.value());
      }
    }
    options.environment = std::move(environment);
  }
  options.path_ignores.assign(request.path_ignores().begin(),
                              request.path_ignores().end());
  return options;
}

// The bytes of `message` in a form that is the same for equal messages.
std::string DeterministicBytes(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::io::StringOutputStream stream(&text);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  coded.Trim();
  return text;
}

std::optional<std::string> MemoKeyOf(const pb::StartRequest& request) {
  if (!request.cache_enabled() || request.has_commit_ref() || request.index() ||
      request.has_index_file() || request.has_htl_factories_path() ||
      request.has_dump_factories_path() || request.has_upload_options() ||
      request.sample_size() != 0) {
    return std::nullopt;
  }
  pb::StartRequest key = request;
  key.clear_client_id();
  key.clear_num_jobs();
  // The shell's notes of the command it last ran and of the directory it
  // was in before: another wrapper, or a cd and back, is the same request.
  auto* variables = key.mutable_environment_variables();
  variables->erase(
      std::remove_if(variables->begin(), variables->end(),
                     [](const pb::StartRequest::EnvironmentVariable& variable) {
                       return variable.name() == "_" ||
                              variable.name() == "OLDPWD";
                     }),
      variables->end());
  return DeterministicBytes(key);
}

struct LintServiceImpl::SharedLintContext {
  // Bytes, not the loaded object: a reload that read the same
  // configuration keeps the context.
  std::string config_bytes;
  std::shared_ptr<source_control::SourceControl> source_control;
  SessionType session_type = SessionType::kUnspecified;
  std::optional<std::string> filter;
  bool formatters_only = false;
  std::vector<std::string> path_ignores;
  std::shared_ptr<LintContext> lint_context;
};

std::shared_ptr<LintContext> LintServiceImpl::SessionLintContext(
    const SessionOptions& options) {
  std::shared_ptr<context::TorvyContext> torvy_context =
      app_context_.TryGetTorvyContext();
  std::shared_ptr<const context::AppContext::TorvyConfig> config =
      app_context_.TryGetTorvyConfigPb();
  if (torvy_context == nullptr || config == nullptr) {
    // What the context makes of that is its own to say.
    return std::make_shared<LintContext>(
        app_context_, options.session_type, options.filter,
        options.formatters_only, options.path_ignores);
  }
  auto made = std::make_shared<SharedLintContext>();
  made->config_bytes = DeterministicBytes(*config);
  made->source_control = app_context_.TryGetSourceControl();
  made->session_type = options.session_type;
  made->filter = options.filter;
  made->formatters_only = options.formatters_only;
  made->path_ignores = options.path_ignores;
  {
    std::lock_guard lock(shared_lint_context_mutex_);
    const SharedLintContext* last = shared_lint_context_.get();
    if (last != nullptr && last->config_bytes == made->config_bytes &&
        last->source_control == made->source_control &&
        last->session_type == made->session_type &&
        last->filter == made->filter &&
        last->formatters_only == made->formatters_only &&
        last->path_ignores == made->path_ignores) {
      return last->lint_context;
    }
  }
  made->lint_context = std::make_shared<LintContext>(
      app_context_, std::move(torvy_context), config->lint(),
      made->source_control, options.session_type, options.filter,
      options.formatters_only, options.path_ignores);
  std::shared_ptr<LintContext> lint_context = made->lint_context;
  std::lock_guard lock(shared_lint_context_mutex_);
  shared_lint_context_ = std::move(made);
  return lint_context;
}

std::string StartRequestLogText(const pb::StartRequest& request) {
  pb::StartRequest shown = request;
  // Clients send their whole environment: names only, never values.
  for (pb::StartRequest::EnvironmentVariable& variable :
       *shown.mutable_environment_variables()) {
    variable.clear_value();
  }
  if (shown.has_upload_options()) {
    shown.mutable_upload_options()->clear_api_token();
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(shown, &text);
  return text;
}

grpc::Status LintServiceImpl::Start(
    grpc::ServerContext* context, const pb::StartRequest* request,
    grpc::ServerWriter<pb::StartResponse>* writer) {
  return HandleRpc(context, [&](Logger& logger) {
    return StartBody(*context, *request, *writer, logger);
  });
}

grpc::Status LintServiceImpl::StartBody(
    grpc::ServerContext& context, const pb::StartRequest& request,
    grpc::ServerWriter<pb::StartResponse>& writer, Logger& logger) {
  uint64_t sid = 0;
  {
    std::lock_guard lock(sessions_mutex_);
    sid = next_session_id_++;
  }
  auto reporter = std::make_shared<base::StatusReporter>();
  SessionOptions options = SessionOptionsFromRequest(request);
  options.status_reporter = reporter;
  // Its threads start only when the session lints something.
  auto make_pool = [this, options] { return GetThreadPool(options); };
  options.memo_key = MemoKeyOf(request);
  std::shared_ptr<LintContext> lint_context = SessionLintContext(options);
  auto canceller =
      std::make_shared<Canceller>(lint_context, CancellerSelection(options));
  {
    std::lock_guard lock(session_cancellers_mutex_);
    session_cancellers_.try_emplace(sid, canceller);
  }

  std::atomic<bool> worker_done = false;
  std::future<void> worker = std::async(std::launch::async, [&, sid] {
    // Set on every way out, so the stream answers as soon as the session
    // is built instead of at the end of a progress wait.
    base::DoneOnExit wake(worker_done, *reporter);
    auto session_context =
        std::make_shared<SessionContext>(app_context_, lint_context, options);
    auto session = std::make_shared<Session>(
        std::move(session_context), result_cache_, make_pool, canceller);
    if (options.memo_key) session->runner->SetRunMemos(run_memos_);
    {
      std::lock_guard lock(sessions_mutex_);
      sessions_.try_emplace(sid, std::move(session));
    }
    logger.Info("lint session created sid={} with the following options:\n{}",
                sid, StartRequestLogText(request));
  });

  pb::StartResponse response;
  while (true) {
    if (worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        worker.get();
      } catch (...) {
        // Nothing can end a session that never started: drop its canceller.
        CancelSession(sid);
        throw;
      }
      response.set_session_id(sid);
      writer.Write(response);
      return grpc::Status::OK;
    }
    *response.mutable_status() =
        reporter->WaitForStatus(kProgressWaitMs, worker_done);
    if (worker_done) {
      worker.wait();
      continue;
    }
    if (context.IsCancelled() || !writer.Write(response)) break;
  }
  // The client went away: nobody learns the session's identifier, so nobody
  // could end it; end it here once it is built.
  worker.wait();
  CancelSession(sid);
  EraseSession(sid);
  return grpc::Status(grpc::StatusCode::CANCELLED, kClientGone);
}

grpc::Status LintServiceImpl::End(grpc::ServerContext* context,
                                  const pb::EndRequest* request,
                                  pb::EndResponse*) {
  const uint64_t sid = request->session_id();
  spdlog::info("lint session ended sid={}", sid);
  if (!request->skip_usage_tracking()) {
    // Its status is logged by the wrapper and changes nothing here.
    std::ignore = HandleSessionRpc(context, sid,
                                   [&](Logger& logger, RunnerHandle& handle) {
                                     return TrackCheckUsage(logger, handle);
                                   });
  }
  return HandleRpc(context, [&](Logger&) {
    CancelSession(sid);
    // A large session takes milliseconds to free; the client need not wait.
    process::DropAfterCall(EraseSession(sid));
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::lint::internal
