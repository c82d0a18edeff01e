/*
 * Runs the lint service's calls and owns the sessions they work on. A session call logs its
 * arrival, finds the session by id, locks that session's mutex, runs the given body and turns a
 * thrown std::exception into an INTERNAL status. Sessions and their cancellers sit in separate
 * maps under separate mutexes, so cancelling never waits for a running call's session lock. Shared
 * pointers keep a session alive for calls that found it before it was erased. The outer class only
 * forwards to this implementation.
 */
#include "torvy/cli/lint/service/service.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/monitor/monitor.h"
#include "torvy/cli/lint/runner/run_memo.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/sentry/user_output.h"

namespace torvy::cli::lint {
namespace internal {
namespace {

// The steady clock does not jump when the wall clock is set, which would otherwise make sessions
// look idle or active by mistake.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string UserAgent(const grpc::ServerContext& context) {
  const auto& metadata = context.client_metadata();
  auto found = metadata.find("lint-user-agent");
  if (found == metadata.end()) return "";
  // Metadata values are not null-terminated, so the length has to be passed along.
  return std::string(found->second.data(), found->second.size());
}

std::string StatusText(const grpc::Status& status) {
  if (status.ok()) return "status=OK";
  return fmt::format("status={} err='{}'", StatusCodeText(status.error_code()),
                     status.error_message());
}

// Called from the constructor's initializer list, so without paths the service is not built at
// all.
std::shared_ptr<LintResultsFactoryCache> MakeResultCache(
    context::AppContext& app) {
  if (app.paths == nullptr) {
    throw base::UserException(
        "The lint service needs a repository with its cache directories");
  }
  return std::make_shared<LintResultsFactoryCache>(
      base::AbsolutePath(app.paths->results_dir));
}

}  // namespace

std::string_view StatusCodeText(grpc::StatusCode code) {
  return base::GrpcStatusCodeName(static_cast<int>(code));
}

// Passes on the caller's location, so a log record points at the place handed in and not at this
// function. The message is an argument, not the format string, so braces in an error text are
// printed as they are.
void LintServiceImpl::Logger::Write(spdlog::level::level_enum level,
                                    std::source_location location,
                                    std::string_view message) const {
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{location.file_name(),
                         static_cast<int>(location.line()),
                         location.function_name()},
      level, "[{}] {}", prefix_, message);
}

LintServiceImpl::Session::Session(
    std::shared_ptr<SessionContext> context,
    std::shared_ptr<LintResultsFactoryCache> cache,
    std::function<std::shared_ptr<ThreadPool>()> make_pool,
    std::shared_ptr<Canceller> canceller)
    : session_context(context),
      runner(std::make_unique<Runner>(
          std::move(cache), std::move(context),
          Runner::ThreadPoolFactory(std::move(make_pool)),
          std::move(canceller))),
      last_call_ns(SteadyNowNs()) {}

LintServiceImpl::Session::~Session() = default;

LintServiceImpl::LintServiceImpl(
    context::AppContext& app, bool monitor, std::function<void()> keep_alive,
    std::vector<std::shared_ptr<base::FileWatcher>> watchers)
    : app_context_(app),
      edge_client_(app),
      result_cache_(MakeResultCache(app)),
      upload_pool_(4),
      run_memos_(std::make_shared<RunMemos>()) {
  if (monitor) {
    // Without it the daemon still lints on request.
    try {
      monitor_ = std::make_unique<Monitor>(
          app, result_cache_, std::move(watchers), std::move(keep_alive));
    } catch (const std::exception& e) {
      // A failed start is only logged and monitor_ stays null, which is why its users test it
      // first.
      spdlog::error("The file monitor could not start: {}", e.what());
    }
  }
}

LintServiceImpl::~LintServiceImpl() {
  {
    std::lock_guard lock(session_cancellers_mutex_);
    session_cancellers_.clear();
  }
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.clear();
  }
  monitor_.reset();
  // A running upload finishes; queued ones are dropped.
  upload_pool_.stop();
  // Waits for the pool's threads, so that no upload is still running when the members are
  // destroyed.
  upload_pool_.join();
}

grpc::Status LintServiceImpl::HandleRpc(grpc::ServerContext* context,
                                        const Body& body,
                                        std::source_location location) {
  Logger logger(fmt::format("user-agent={} sid=n/a", UserAgent(*context)));
  const std::string_view signature = location.function_name();
  logger.Write(spdlog::level::info, location, fmt::format("RX:{}", signature));
  grpc::Status status;
  try {
    status = body(logger);
  } catch (const std::exception& e) {
    status = InternalStatus(e, signature);
  }
  logger.Write(spdlog::level::info, location,
               fmt::format("TX:{} {}", signature, StatusText(status)));
  return status;
}

// Calls on one session run one after another, while different sessions do not block each other. An
// unknown id is answered without running the body.
grpc::Status LintServiceImpl::HandleSessionRpc(grpc::ServerContext* context,
                                               uint64_t session_id,
                                               const SessionBody& body,
                                               std::source_location location) {
  Logger logger(
      fmt::format("user-agent={} sid={}", UserAgent(*context), session_id));
  const std::string_view signature = location.function_name();
  logger.Write(spdlog::level::info, location, fmt::format("RX:{}", signature));
  std::shared_ptr<Session> session = FindSession(session_id);
  grpc::Status status;
  if (session == nullptr) {
    status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kInvalidSession);
  } else {
    // Raised before waiting for the mutex, so a call that is still queued behind another already
    // keeps the session active.
    ++session->running_calls;
    session->last_call_ns = SteadyNowNs();
    try {
      // The handle lives only inside the try block, so the lock is released before an error is
      // reported and before the time is stamped.
      RunnerHandle handle{session, std::unique_lock(session->mutex)};
      status = body(logger, handle);
    } catch (const std::exception& e) {
      status = InternalStatus(e, signature);
    }
    // The stamp comes before the decrement. After a 10-minute call with a 5-minute timeout, the
    // other order would leave a moment in which the session has no running call and an old stamp,
    // and so looks idle.
    session->last_call_ns = SteadyNowNs();
    --session->running_calls;
  }
  logger.Write(spdlog::level::info, location,
               fmt::format("TX:{} {}", signature, StatusText(status)));
  return status;
}

grpc::Status LintServiceImpl::InternalStatus(const std::exception& error,
                                             std::string_view signature) {
  std::optional<std::filesystem::path> report_dir;
  std::error_code ignored;
  if (app_context_.paths != nullptr &&
      std::filesystem::is_directory(app_context_.paths->out_dir, ignored)) {
    report_dir = app_context_.paths->out_dir;
  }
  std::string text;
  try {
    text = sentry::ExceptionToUserOutput(
        app_context_.options.output == context::OutputType::kJson, report_dir,
        error, {{sentry::SentryTag::kRpc, std::string(signature)}}, {});
  } catch (const std::exception& report_error) {
    // The reference file could not be written; the error itself still
    // reaches the client.
    spdlog::warn("Could not report a lint service error: {}",
                 report_error.what());
    text = error.what();
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

std::shared_ptr<LintServiceImpl::Session> LintServiceImpl::FindSession(
    uint64_t session_id) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  return found == sessions_.end() ? nullptr : found->second;
}

// The canceller is taken out under the lock, so a second call for the same id finds nothing and
// returns. CancelAll runs after the lock is released, so other sessions are not held up by it.
void LintServiceImpl::CancelSession(uint64_t session_id) {
  std::shared_ptr<Canceller> canceller;
  {
    std::lock_guard lock(session_cancellers_mutex_);
    auto found = session_cancellers_.find(session_id);
    if (found == session_cancellers_.end()) return;
    canceller = std::move(found->second);
    session_cancellers_.erase(found);
  }
  canceller->CancelAll();
}

// Hands the session to the caller, so that if this is the last reference, its destructor runs
// after sessions_mutex_ is released. An unknown id gives null.
std::shared_ptr<LintServiceImpl::Session> LintServiceImpl::EraseSession(
    uint64_t session_id) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return nullptr;
  std::shared_ptr<Session> session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

std::shared_ptr<ThreadPool> LintServiceImpl::GetThreadPool(
    const SessionOptions& options) {
  // A pool without threads would never run the session's work.
  const size_t threads = std::max<uint32_t>(options.num_jobs, 1);
  if (!options.client_id) return std::make_shared<ThreadPool>(threads);
  std::lock_guard lock(pools_mutex_);
  // Sessions with the same client id share one pool, sized by the first of them: if that asked for
  // 2 jobs and a later one asks for 8, both run on 2 threads.
  std::shared_ptr<ThreadPool>& pool = client_pools_[*options.client_id];
  if (pool == nullptr) pool = std::make_shared<ThreadPool>(threads);
  return pool;
}

// Takes no session mutex, so a long call cannot block it. With a timeout of 60 seconds, a last
// call 59 seconds ago counts and one exactly 60 seconds ago does not. A stamp made after now was
// read gives a negative difference, which still counts as active.
size_t LintServiceImpl::ActiveSessionCount(
    std::chrono::steady_clock::duration idle_timeout) {
  const int64_t now = SteadyNowNs();
  const int64_t window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout)
          .count();
  std::lock_guard lock(sessions_mutex_);
  return std::count_if(
      sessions_.begin(), sessions_.end(), [&](const auto& entry) {
        const Session& session = *entry.second;
        return session.running_calls > 0 || now - session.last_call_ns < window;
      });
}

grpc::Status LintServiceImpl::SetPausedBackgroundLinting(
    grpc::ServerContext*, const pb::SetPausedBackgroundLintingRequest* request,
    pb::SetPausedBackgroundLintingResponse*) {
  // Kept here as well as in the monitor, so the getter has an answer when no monitor runs.
  background_linting_paused_ = request->is_paused();
  if (monitor_ != nullptr) monitor_->SetPaused(request->is_paused());
  return grpc::Status::OK;
}

grpc::Status LintServiceImpl::GetPausedBackgroundLinting(
    grpc::ServerContext*, const pb::GetPausedBackgroundLintingRequest*,
    pb::GetPausedBackgroundLintingResponse* response) {
  response->set_is_paused(background_linting_paused_);
  return grpc::Status::OK;
}

}  // namespace internal

Service::Service(context::AppContext& app, bool monitor,
                 std::function<void()> keep_alive,
                 std::vector<std::shared_ptr<base::FileWatcher>> watchers)
    : impl_(std::make_unique<internal::LintServiceImpl>(
          app, monitor, std::move(keep_alive), std::move(watchers))) {}

Service::~Service() = default;

// The pointer stays owned by this object, and a gRPC server does not take over a registered
// service, so the Service has to outlive the server.
grpc::Service* Service::grpc_service() { return impl_.get(); }

size_t Service::ActiveSessionCount(
    std::chrono::steady_clock::duration idle_timeout) {
  return impl_->ActiveSessionCount(idle_timeout);
}

}  // namespace torvy::cli::lint
