// The gRPC side of the lint service: the procedures, their two wrappers, the
// session registry and the worker pools. Internal to the service module.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/lint/context/session_options.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"

namespace torvy::base {
class FileWatcher;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lint {

class Canceller;
class LintAnalyticsCollector;
class LintContext;
class LintResultsFactoryCache;
class Monitor;
class Runner;
class RunMemos;
class SessionContext;

namespace internal {

namespace pb = ::torvy::cli::lint::proto::v1;

using ThreadPool = boost::asio::thread_pool;

// The message of a watching call whose client went away, spelled so.
inline constexpr char kClientGone[] = "Deadline exceeeded or Client cancelled";
inline constexpr char kInvalidSession[] = "Invalid session ID";

// A format text with the place it was written, for log records that carry
// their caller's location.
struct LogFormat {
  template <typename T>
  LogFormat(const T& text,
            std::source_location location = std::source_location::current())
      : text(text), location(location) {}
  std::string_view text;
  std::source_location location;
};

class LintServiceImpl final : public pb::LintService::Service {
 public:
  // One call's records: "[<prefix>] <message>" on the default logger.
  class Logger {
   public:
    explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
    const std::string& prefix() const { return prefix_; }

    template <typename... Args>
    void Log(spdlog::level::level_enum level, LogFormat format,
             Args&&... args) const {
      Write(level, format.location,
            fmt::vformat(format.text, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void Info(LogFormat format, Args&&... args) const {
      Log(spdlog::level::info, format, std::forward<Args>(args)...);
    }

    void Write(spdlog::level::level_enum level, std::source_location location,
               std::string_view message) const;

   private:
    std::string prefix_;
  };

  struct Session {
    // The pool is made when the session first lints.
    Session(std::shared_ptr<SessionContext> context,
            std::shared_ptr<LintResultsFactoryCache> cache,
            std::function<std::shared_ptr<ThreadPool>()> make_pool,
            std::shared_ptr<Canceller> canceller);
    ~Session();

    std::shared_ptr<SessionContext> session_context;
    std::unique_ptr<Runner> runner;
    std::mutex mutex;
    // For the daemon's idle check: calls running now, and when the last one
    // began or ended (steady clock).
    std::atomic<int32_t> running_calls = 0;
    std::atomic<int64_t> last_call_ns = 0;
  };

  // The locked session of a session-bound call.
  struct RunnerHandle {
    Runner& runner() { return *session->runner; }
    std::shared_ptr<Session> session;
    std::unique_lock<std::mutex> lock;
  };

  using Body = std::function<grpc::Status(Logger&)>;
  using SessionBody = std::function<grpc::Status(Logger&, RunnerHandle&)>;

  LintServiceImpl(context::AppContext& app, bool monitor,
                  std::function<void()> keep_alive,
                  std::vector<std::shared_ptr<base::FileWatcher>> watchers);
  ~LintServiceImpl() override;

  grpc::Status Start(grpc::ServerContext* context,
                     const pb::StartRequest* request,
                     grpc::ServerWriter<pb::StartResponse>* writer) override;
  grpc::Status End(grpc::ServerContext* context, const pb::EndRequest* request,
                   pb::EndResponse* response) override;
  grpc::Status Query(grpc::ServerContext* context,
                     const pb::QueryRequest* request,
                     pb::QueryResponse* response) override;
  grpc::Status CheckList(grpc::ServerContext* context,
                         const pb::CheckListRequest* request,
                         pb::CheckListResponse* response) override;
  grpc::Status Queue(grpc::ServerContext* context,
                     const pb::QueueRequest* request,
                     pb::QueueResponse* response) override;
  grpc::Status GetChangedFiles(grpc::ServerContext* context,
                               const pb::GetChangedFilesRequest* request,
                               pb::GetChangedFilesResponse* response) override;
  grpc::Status DoneLinting(grpc::ServerContext* context,
                           const pb::DoneLintingRequest* request,
                           pb::DoneLintingResponse* response) override;
  grpc::Status RestoreFiles(grpc::ServerContext* context,
                            const pb::RestoreFilesRequest* request,
                            pb::RestoreFilesResponse* response) override;
  grpc::Status Lint(grpc::ServerContext* context,
                    const pb::LintRequest* request,
                    grpc::ServerWriter<pb::LintResponse>* writer) override;
  grpc::Status FormatBuffer(grpc::ServerContext* context,
                            const pb::FormatBufferRequest* request,
                            pb::FormatBufferResponse* response) override;
  grpc::Status Apply(grpc::ServerContext* context,
                     const pb::ApplyRequest* request,
                     pb::ApplyResponse* response) override;
  grpc::Status Discard(grpc::ServerContext* context,
                       const pb::DiscardRequest* request,
                       pb::DiscardResponse* response) override;
  grpc::Status GetLandingState(grpc::ServerContext* context,
                               const pb::GetLandingStateRequest* request,
                               pb::GetLandingStateResponse* response) override;
  grpc::Status UploadResults(grpc::ServerContext* context,
                             const pb::UploadResultsRequest* request,
                             pb::UploadResultsResponse* response) override;
  grpc::Status GetCurrentDiagnostic(
      grpc::ServerContext* context,
      const pb::GetCurrentDiagnosticRequest* request,
      pb::GetCurrentDiagnosticResponse* response) override;
  grpc::Status GetLintAnalytics(
      grpc::ServerContext* context, const pb::GetLintAnalyticsRequest* request,
      pb::GetLintAnalyticsResponse* response) override;
  grpc::Status SetPausedBackgroundLinting(
      grpc::ServerContext* context,
      const pb::SetPausedBackgroundLintingRequest* request,
      pb::SetPausedBackgroundLintingResponse* response) override;
  grpc::Status GetPausedBackgroundLinting(
      grpc::ServerContext* context,
      const pb::GetPausedBackgroundLintingRequest* request,
      pb::GetPausedBackgroundLintingResponse* response) override;
  grpc::Status CancelFiles(grpc::ServerContext* context,
                           const pb::CancelFilesRequest* request,
                           pb::CancelFilesResponse* response) override;
  grpc::Status Enable(grpc::ServerContext* context,
                      const pb::EnableRequest* request,
                      pb::EnableResponse* response) override;
  grpc::Status Disable(grpc::ServerContext* context,
                       const pb::DisableRequest* request,
                       pb::DisableResponse* response) override;

  // HandleRpc()
  //
  // Logs "RX:" and "TX:" around `body` and turns a std::exception out of it
  // into INTERNAL with the exception's user text.
  grpc::Status HandleRpc(
      grpc::ServerContext* context, const Body& body,
      std::source_location location = std::source_location::current());
  // HandleRpc() for a body bound to session `session_id`, run under that
  // session's lock; INVALID_ARGUMENT "Invalid session ID" for an unknown one.
  grpc::Status HandleSessionRpc(
      grpc::ServerContext* context, uint64_t session_id,
      const SessionBody& body,
      std::source_location location = std::source_location::current());

  // The registered session `session_id`; null when there is none.
  std::shared_ptr<Session> FindSession(uint64_t session_id);
  // Cancels the session's lint work and forgets its canceller.
  void CancelSession(uint64_t session_id);
  // Takes the session out of the registry: the caller holds what may be
  // its last reference.
  std::shared_ptr<Session> EraseSession(uint64_t session_id);
  // The worker pool of a new session: shared per client identifier.
  std::shared_ptr<ThreadPool> GetThreadPool(const SessionOptions& options);

  size_t ActiveSessionCount(std::chrono::steady_clock::duration idle_timeout);

 private:
  grpc::Status StartBody(grpc::ServerContext& context,
                         const pb::StartRequest& request,
                         grpc::ServerWriter<pb::StartResponse>& writer,
                         Logger& logger);
  // End's usage event: sent in the background when the repository, the
  // feature flag and a finished lint run allow it.
  grpc::Status TrackCheckUsage(Logger& logger, RunnerHandle& handle);
  // OK, or for a client that went away CANCELLED after ending its session.
  grpc::Status ClientGoneEnds(grpc::ServerContext& context,
                              uint64_t session_id);
  // INTERNAL with the user text of `error`, reported with the procedure.
  grpc::Status InternalStatus(const std::exception& error,
                              std::string_view signature);
  // The lint context of a new session: the last one made while the
  // configuration and the session's selection are the same, so that the
  // linters a run memo points at are the session's own.
  std::shared_ptr<LintContext> SessionLintContext(
      const SessionOptions& options);

  context::AppContext& app_context_;
  clients::EdgeClient edge_client_;
  std::mutex edge_mutex_;
  std::shared_ptr<LintResultsFactoryCache> result_cache_;
  std::mutex pools_mutex_;
  absl::flat_hash_map<std::string, std::shared_ptr<ThreadPool>> client_pools_;
  ThreadPool upload_pool_;
  // Present when the daemon monitors the repository.
  std::unique_ptr<Monitor> monitor_;
  std::atomic<bool> background_linting_paused_ = false;
  uint64_t next_session_id_ = 1;
  absl::flat_hash_map<uint64_t, std::shared_ptr<Session>> sessions_;
  absl::flat_hash_map<uint64_t, std::shared_ptr<Canceller>> session_cancellers_;
  std::mutex session_cancellers_mutex_;
  std::mutex sessions_mutex_;
  // The last lint context and what it was made from; see SessionLintContext.
  struct SharedLintContext;
  std::shared_ptr<SharedLintContext> shared_lint_context_;
  std::mutex shared_lint_context_mutex_;
  std::shared_ptr<RunMemos> run_memos_;
};

// SessionOptionsFromRequest()
//
// The options of a session as a StartRequest asks for them. Throws
// UserException for a session type or scope outside its enumeration.
SessionOptions SessionOptionsFromRequest(const pb::StartRequest& request);

// SessionTypeOf()
//
// A session type number of a request: 0 to 4 as they are; UserException
// "'{}' is not a valid session type" for any other.
SessionType SessionTypeOf(int value);

// RequestPath()
//
// A repository-relative path a client sent; the relative-path error (an
// absolute path, or one with "..") as a UserException, so the client reads
// what was wrong.
base::RelativePath RequestPath(const std::string& text);

// StartRequestLogText()
//
// The request in text form with the API token and the environment's values
// left out.
std::string StartRequestLogText(const pb::StartRequest& request);

// MemoKeyOf()
//
// What identifies a request's runs for reuse: the request without the
// fields that do not change their outcome. None for a request whose runs
// must not be reused: one without the result cache, on a commit or the
// index, sampled, or one that uploads or stores its results.
std::optional<std::string> MemoKeyOf(const pb::StartRequest& request);

// The analytics tables of a session's report.
pb::LintAnalytics BuildLintAnalytics(const LintAnalyticsCollector& report);

// The name of a gRPC status code for the TX line; empty for unknown codes.
std::string_view StatusCodeText(grpc::StatusCode code);

}  // namespace internal
}  // namespace torvy::cli::lint
