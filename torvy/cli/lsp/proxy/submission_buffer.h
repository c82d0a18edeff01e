// Background linting for the editor. A submission buffer is one round: it
// picks the files to lint, queues them in a lint session of the daemon,
// turns the result stream into diagnostics and failure reports as they
// arrive, reports progress, and retries when the daemon discarded results.
// The set creates the buffers for the notification worker, runs them on a
// pool of 8 threads, and lets each cancel the files it queued in the
// others' sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/records.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace torvy::proto::v1 {
class ExecutionStatus;
}  // namespace torvy::proto::v1

namespace torvy::cli::context {
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::lsp {

class DaemonClients;
class ServerContext;

inline constexpr int kSubmissionAttempts = 5;
inline constexpr size_t kSubmissionThreads = 8;

class SubmissionBuffer {
 public:
  using CancelCallback =
      std::function<void(const std::vector<base::RelativePath>&)>;

  SubmissionBuffer(std::string name, std::shared_ptr<ServerContext> server,
                   std::shared_ptr<LanguageServerState> state,
                   bool config_changed, CancelCallback cancel,
                   std::function<void()> finish);
  ~SubmissionBuffer();

  // The pool's task: the submission, whose failure ends the proxy. Never
  // throws.
  void Submit();
  // The submission; throws what the daemon calls and the state throw.
  void GetAndPublishDiagnosticsAndFailuresFromDaemon();

  void PublishDiagnostics(const std::vector<PublishDiagnosticsParams>& targets);
  void PublishFailures(const std::vector<FailureUpdate>& groups);
  // Sends one progress notification with `params`.
  void NotifyProgress(const nlohmann::json& params);
  // Drops this buffer's progress, tells the editor what still runs (or
  // that linting is idle), then runs the finish callback.
  void FinalizeProgress();

  // Appends `paths` to the cancellations waiting for this buffer's session
  // and, once it has one, sends all of them. Throws when the daemon refuses.
  void CancelInSession(const std::vector<base::RelativePath>& paths);

  // Ends the lint stream under way, if any.
  void CancelStream();

  const std::string& name() const { return name_; }

 private:
  struct Attempt;
  // One lint stream; true when it ended OK and was not paused.
  bool ReadLintStream(Attempt& attempt);
  void ReportProgress(const LintStatus& status);

  std::string name_;
  std::shared_ptr<ServerContext> server_;
  std::shared_ptr<LanguageServerState> state_;
  bool config_changed_;
  CancelCallback cancel_;
  std::function<void()> finish_;

  std::mutex cancel_mutex_;
  std::vector<base::RelativePath> pending_cancellations_;
  std::mutex clients_mutex_;
  std::shared_ptr<DaemonClients> clients_;
  std::mutex client_context_mutex_;
  std::shared_ptr<grpc::ClientContext> client_context_;
};

class SubmissionBufferSet {
 public:
  // The remembered configuration is the application context's current one.
  SubmissionBufferSet(std::shared_ptr<ServerContext> server,
                      std::shared_ptr<LanguageServerState> state);
  // Waits for the running submissions.
  ~SubmissionBufferSet();
  SubmissionBufferSet(const SubmissionBufferSet&) = delete;
  SubmissionBufferSet& operator=(const SubmissionBufferSet&) = delete;

  // Starts a submission when there is something to lint: always before the
  // first progress report, then only with an open workspace document; after
  // a configuration change only when the enabled linters changed.
  void StartNewBuffer(bool config_changed);

  // The names of the registered buffers.
  std::vector<std::string> RunningNames();

 private:
  struct Pool;
  void CancelFiles(const std::string& caller,
                   const std::vector<base::RelativePath>& paths);
  void Finish(const std::string& name);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SubmissionBuffer>> buffers_;
  std::shared_ptr<ServerContext> server_;
  std::shared_ptr<LanguageServerState> state_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  uint64_t next_number_ = 0;
  std::unique_ptr<Pool> pool_;
};

// LintStatusFromExecution()
//
// One buffer's progress from the daemon's execution status: per linter
// block its jobs, a file job once per path (under `root`).
LintStatus LintStatusFromExecution(
    const base::AbsolutePath& root,
    const ::torvy::proto::v1::ExecutionStatus& status);

}  // namespace torvy::cli::lsp
