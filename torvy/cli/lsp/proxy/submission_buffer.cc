#include "torvy/cli/lsp/proxy/submission_buffer.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <utility>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lsp/diagnostic_ranges.h"
#include "torvy/cli/lsp/ignore_directive.h"
#include "torvy/cli/lsp/json_rpc.h"
#include "torvy/cli/lsp/lint_diagnostics.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/daemon_clients.h"
#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/lsp/uri.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/source_control/git_branch_state.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lsp {

// Every stored finding carries the edit of its ignore code action.
const IgnoreEditMaker kIgnoreEdit = MakeIgnoreIssueEdit;

namespace pb = ::torvy::cli::lint::proto::v1;
using nlohmann::json;

namespace {

constexpr SteadyNanos kProgressSpacing = 1'000'000'000;
constexpr int32_t kCheckFileJob = 1;
constexpr int32_t kInternalErrorCode = -32603;

std::vector<std::string> Strings(const std::vector<base::RelativePath>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const base::RelativePath& path : paths) out.push_back(path.string());
  return out;
}

// Enabled linters compared regardless of their order.
bool SameEnabledLinters(
    const google::protobuf::RepeatedPtrField<lint::proto::v1::Enabled>& before,
    const google::protobuf::RepeatedPtrField<lint::proto::v1::Enabled>& after) {
  if (before.size() != after.size()) return false;
  auto sorted = [](const auto& list) {
    std::vector<const lint::proto::v1::Enabled*> out;
    for (const auto& entry : list) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
      return a->name() < b->name();
    });
    return out;
  };
  const auto a = sorted(before);
  const auto b = sorted(after);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals(*a[i], *b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

LintStatus LintStatusFromExecution(
    const base::AbsolutePath& root,
    const ::torvy::proto::v1::ExecutionStatus& status) {
  LintStatus out;
  out.totalLintJobs = status.total();
  out.finishedLintJobs = status.finished();
  for (const auto& [linter, block] : status.blocks()) {
    LinterStatus& entry = out.linterStatuses.emplace_back();
    entry.linterName = linter;
    entry.totalLinterJobs = block.total();
    entry.finishedLinterJobs = block.finished();
    for (const auto& [key, job] : block.jobs()) {
      auto add = [&](const std::string& path) {
        entry.linterJobStatuses.push_back(
            {.name = job.name(),
             .path = (root / base::RelativePath(path)).string(),
             .jobStatus = static_cast<int32_t>(job.status()),
             .jobType = static_cast<int32_t>(job.type())});
      };
      if (job.type() == kCheckFileJob) {
        for (const std::string& path : job.paths()) add(path);
      } else {
        add(key);
      }
    }
  }
  return out;
}

// What one attempt reads its stream with.
struct SubmissionBuffer::Attempt {
  const std::set<std::string>& queued;
  SteadyNanos start = 0;
  std::filesystem::file_time_type file_start;
  std::unordered_map<std::string, std::vector<FailureEntry>> failures;
  grpc::Status status;
  FileCache files;
};

SubmissionBuffer::SubmissionBuffer(std::string name,
                                   std::shared_ptr<ServerContext> server,
                                   std::shared_ptr<LanguageServerState> state,
                                   bool config_changed, CancelCallback cancel,
                                   std::function<void()> finish)
    : name_(std::move(name)),
      server_(std::move(server)),
      state_(std::move(state)),
      config_changed_(config_changed),
      cancel_(std::move(cancel)),
      finish_(std::move(finish)),
      client_context_(std::make_shared<grpc::ClientContext>()) {}

SubmissionBuffer::~SubmissionBuffer() = default;

void SubmissionBuffer::Submit() {
  LSP_LOG(debug, "{}: Submission began", name_);
  const uint64_t generation = server_->daemon_generation();
  try {
    GetAndPublishDiagnosticsAndFailuresFromDaemon();
    LSP_LOG(debug, "{}: Submission completed", name_);
  } catch (const std::exception& e) {
    LSP_LOG(err, "{}: Submission failed: {}", name_, e.what());
    if (server_->daemon_generation() != generation) {
      // Its daemon hung and was replaced: the next round lints on the new
      // one.
      server_->resubmission_requested = true;
      return;
    }
    // A daemon that went away fails every call; that ends the proxy as the
    // connection monitor ends it, rather than as this call's failure.
    bool daemon_gone = false;
    if (const std::shared_ptr<grpc::Channel> channel =
            server_->daemon_channel()) {
      try {
        process::QueryDaemonStatus(*channel);
      } catch (const std::exception&) {
        daemon_gone = true;
      }
    }
    if (daemon_gone) {
      ShutdownWithError(*server_, kInternalErrorCode,
                        "torvy daemon is not running");
      return;
    }
    server_->RecordWorkerException(std::current_exception());
    ShutdownWithError(
        *server_, kInternalErrorCode,
        fmt::format("{}: Submission failed: {}", name_, e.what()));
  } catch (...) {
    LSP_LOG(err, "{}: Submission failed: unexpected exception type", name_);
    server_->RecordWorkerException(std::current_exception());
    ShutdownWithError(
        *server_, kInternalErrorCode,
        fmt::format("{}: Submission failed: unexpected exception type", name_));
  }
}

void SubmissionBuffer::CancelInSession(
    const std::vector<base::RelativePath>& paths) {
  {
    std::lock_guard lock(cancel_mutex_);
    pending_cancellations_.insert(pending_cancellations_.end(), paths.begin(),
                                  paths.end());
  }
  std::shared_ptr<DaemonClients> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients = clients_;
  }
  if (!clients) return;
  std::vector<base::RelativePath> taken;
  {
    std::lock_guard lock(cancel_mutex_);
    taken.swap(pending_cancellations_);
  }
  const std::vector<std::string> files = Strings(taken);
  LSP_LOG(debug, "{}: Cancelling {} files", name_, fmt::join(files, ", "));
  pb::CancelFilesRequest request;
  request.set_session_id(clients->lint().session_id());
  for (const std::string& file : files) request.add_files(file);
  pb::CancelFilesResponse response;
  grpc::ClientContext context;
  base::ExpectOkOrThrow(
      lint::GetStub(clients->lint()).CancelFiles(&context, request, &response),
      false);
}

void SubmissionBuffer::NotifyProgress(const json& params) {
  LSP_LOG(debug, "{}: Sending progress", name_);
  const InitializationOptions& init = server_->initialization_options;
  const std::optional<std::string>& type = init.client_type;
  server_->WaitForInitialized();
  // Torvy's own extensions take the status as it is: those that name
  // themselves, and older ones that send a version alone. Any other editor
  // gets the protocol's work-done progress when it has said it shows it,
  // and no progress otherwise: "$/progress" without a token is an error
  // there.
  const bool own_extension =
      type ? *type == "vscode" || *type == "jetbrains" : init.version_given;
  if (!own_extension) {
    if (init.work_done_progress) server_->work_done_progress.Update(params);
    return;
  }
  const std::string method =
      type && *type == "jetbrains" ? "$torvy/progress" : "$/progress";
  server_->outbound_messages.TrySend(std::make_shared<Message>(
      MakeNotification({.method = method, .params = params})));
}

void SubmissionBuffer::ReportProgress(const LintStatus& status) {
  LintStatus aggregate;
  {
    std::lock_guard lock(state_->progress_mutex);
    state_->linter_statuses[name_] = status;
    state_->queued_counts.erase(name_);
    aggregate = AggregateProgress(*state_);
  }
  NotifyProgress(json(aggregate));
}

void SubmissionBuffer::FinalizeProgress() {
  if (server_->shutdown_requested()) {
    LSP_LOG(debug, "{}: Not finalizing progress because of shutdown request",
            name_);
  } else {
    LSP_LOG(debug, "{}: Finalizing progress", name_);
    LintStatus aggregate;
    {
      std::lock_guard lock(state_->progress_mutex);
      state_->linter_statuses.erase(name_);
      state_->queued_counts.erase(name_);
      aggregate = AggregateProgress(*state_);
    }
    NotifyProgress(aggregate.linterStatuses.empty() ? IdleStatusJson()
                                                    : json(aggregate));
  }
  if (finish_) finish_();
}

void SubmissionBuffer::PublishDiagnostics(
    const std::vector<PublishDiagnosticsParams>& targets) {
  std::vector<std::string> uris;
  for (const PublishDiagnosticsParams& target : targets) {
    uris.push_back(target.uri);
  }
  LSP_LOG(debug, "{}: publishing diagnostics for {}", name_, uris);
  for (const PublishDiagnosticsParams& target : targets) {
    server_->outbound_diagnostic_messages.TrySend(
        std::make_shared<Message>(MakeNotification(
            {.method = "textDocument/publishDiagnostics", .params = target})));
  }
}

void SubmissionBuffer::PublishFailures(
    const std::vector<FailureUpdate>& groups) {
  for (const FailureUpdate& group : groups) {
    json failures = json::array();
    for (const FailureEntry& failure : group.failures) {
      failures.push_back(
          {{"detailPath", failure.detail_uri}, {"message", failure.message}});
    }
    json params = {{"name", group.name}, {"failures", std::move(failures)}};
    server_->WaitForInitialized();
    server_->outbound_messages.TrySend(std::make_shared<Message>(
        MakeNotification({.method = "$torvy/publishFailures",
                          .params = std::move(params)})));
  }
}

bool SubmissionBuffer::ReadLintStream(Attempt& attempt) {
  std::shared_ptr<DaemonClients> clients;
  {
    std::lock_guard lock(clients_mutex_);
    clients = clients_;
  }
  auto context = std::shared_ptr<grpc::ClientContext>(
      clients->lint().MakeContext().release());
  {
    std::lock_guard lock(client_context_mutex_);
    client_context_ = context;
  }
  LSP_LOG(debug, "{}: Starting to lint buffer", name_);
  pb::LintRequest request;
  request.set_session_id(clients->lint().session_id());
  std::unique_ptr<grpc::ClientReaderInterface<pb::LintResponse>> reader =
      lint::GetStub(clients->lint()).Lint(context.get(), request);
  SubmissionResults results{.state = *state_,
                            .files = attempt.files,
                            .queued = attempt.queued,
                            .results_time = attempt.start,
                            .start_time = attempt.file_start,
                            .make_ignore_edit = &kIgnoreEdit};
  bool reported = false;
  SteadyNanos last_report = 0;
  pb::LintResponse response;
  while (reader->Read(&response)) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->linting_paused != 0) {
        LSP_LOG(debug, "{}: Linting cancelled by client", name_);
        context->TryCancel();
        static_cast<void>(reader->Finish());
        LSP_LOG(debug, "{}: Linting cancelled by client, returning nothing",
                name_);
        return false;
      }
    }
    const SteadyNanos now = state_->now();
    const lint::LandingState landing(response.incremental_landing_state());
    AggregatedDiagnostics aggregated;
    const bool diagnostics_changed =
        AggregateDiagnosticsByFile(results, aggregated, landing);
    const bool failures_changed = RecordFailures(
        *state_, attempt.failures, landing.task_failures, attempt.start);
    if (!reported || now - last_report > kProgressSpacing) {
      ReportProgress(
          LintStatusFromExecution(state_->workspace_root, response.status()));
      {
        std::lock_guard lock(state_->mutex);
        state_->open_files_only = true;
      }
      reported = true;
      last_report = now;
    }
    if (diagnostics_changed) {
      LSP_LOG(info, "{}: Publishing diagnostics", name_);
      PublishDiagnostics(CollectDiagnosticTargets(*state_));
    }
    if (failures_changed) PublishFailures(CollectDueUpdates(*state_));
  }
  attempt.status = reader->Finish();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->linting_paused != 0) {
      LSP_LOG(debug, "{}: Linting cancelled by client, returning nothing",
              name_);
      return false;
    }
  }
  if (!attempt.status.ok()) {
    LSP_LOG(debug, "{}: Linting failed, returning nothing", name_);
    return false;
  }
  return true;
}

void SubmissionBuffer::GetAndPublishDiagnosticsAndFailuresFromDaemon() {
  struct Finalize {
    SubmissionBuffer* buffer;
    ~Finalize() {
      try {
        buffer->FinalizeProgress();
      } catch (const std::exception& e) {
        LSP_LOG(err, "{}: Finalizing progress failed: {}", buffer->name_,
                e.what());
      }
    }
  } finalize{this};

  {
    std::lock_guard lock(state_->mutex);
    state_->failure_lock = false;
    LSP_LOG(debug, "Reset failure lock");
    if (state_->linting_paused != 0) return;
  }
  if (source_control::GetGitBranchState(state_->workspace_root.string()) !=
      source_control::GitBranchState::kNormal) {
    LSP_LOG(debug,
            "{}: Skipping diagnostics because git branch is in "
            "merge/rebase/revert state",
            name_);
    return;
  }
  std::shared_ptr<DaemonClients> clients = server_->GetDaemonClients();
  {
    std::lock_guard lock(clients_mutex_);
    clients_ = clients;
  }

  std::vector<std::string> changed;
  {
    pb::GetChangedFilesRequest request;
    pb::GetChangedFilesResponse response;
    auto context = clients->lint().MakeContext();
    base::ExpectOkOrThrow(
        lint::GetStub(clients->lint())
            .GetChangedFiles(context.get(), request, &response),
        false);
    changed.assign(response.files().begin(), response.files().end());
    std::lock_guard lock(state_->mutex);
    state_->changed_files =
        std::unordered_set<std::string>(changed.begin(), changed.end());
  }

  bool initial_reported = false;
  {
    std::lock_guard lock(state_->mutex);
    initial_reported = state_->open_files_only;
  }
  std::vector<std::string> gathered;
  if (!initial_reported) {
    const pb::QueueResponse queued = clients->lint().QueueChanged();
    LSP_LOG(debug, "{}: Queued auto-detected paths {}", name_,
            queued.num_files());
    gathered = changed;
  } else {
    if (config_changed_) {
      std::lock_guard lock(state_->mutex);
      for (const auto& [uri, document] : state_->documents) {
        if (state_->UriIsWorkspaceFile(uri)) gathered.push_back(document.path);
      }
    } else {
      gathered = GetOpenWorkspaceUris(*state_);
    }
    if (gathered.empty()) {
      // Nothing to lint: the closed documents are forgotten, and whatever
      // is due goes out, so no stale diagnostics stay in the editor.
      PublishDiagnostics(CollectDiagnosticTargets(*state_));
      return;
    }
  }

  std::set<std::string> queued_set;
  std::vector<base::RelativePath> queued_paths;
  for (const std::string& path : gathered) {
    if (queued_set.insert(path).second) queued_paths.emplace_back(path);
  }
  state_->MarkSubmitted(
      std::vector<std::string>(queued_set.begin(), queued_set.end()),
      state_->now());
  LSP_LOG(info, "{}: Queueing paths: {}", name_, fmt::join(queued_set, ", "));

  for (int attempt_number = 0; attempt_number < kSubmissionAttempts;) {
    {
      std::lock_guard lock(clients_mutex_);
      clients = clients_;
    }
    const pb::QueueResponse queued =
        clients->lint().QueuePaths(Strings(queued_paths));
    if (cancel_) cancel_(queued_paths);
    LSP_LOG(debug, "{}: Queued paths {}", name_, queued.num_files());
    {
      std::lock_guard lock(state_->progress_mutex);
      state_->queued_counts[name_] = queued_set.size();
    }
    if (config_changed_) {
      std::lock_guard lock(state_->mutex);
      for (auto& [uri, document] : state_->documents) {
        for (auto& [linter, targets] : document.diagnostics) targets.clear();
        document.published = false;
      }
    }

    Attempt attempt{
        .queued = queued_set,
        .start = state_->now(),
        .file_start = std::filesystem::file_time_type::clock::now()};
    if (!ReadLintStream(attempt)) return;

    lint::LandingState landing(clients->lint().GetLandingState());
    for (const base::RelativePath& path : queued_paths) {
      lint::LintAction action;
      action.paths.push_back(path);
      action.linter = "torvy";
      landing.lint_actions.push_back(std::move(action));
    }
    SubmissionResults results{.state = *state_,
                              .files = attempt.files,
                              .queued = queued_set,
                              .results_time = attempt.start,
                              .start_time = attempt.file_start,
                              .make_ignore_edit = &kIgnoreEdit};
    AggregatedDiagnostics aggregated;
    AggregateDiagnosticsByFile(results, aggregated, landing);
    std::unordered_map<std::string, std::vector<FailureEntry>> failures;
    RecordFailures(*state_, failures, landing.task_failures, attempt.start);
    PublishDiagnostics(CollectDiagnosticTargets(*state_));
    PublishFailures(CollectDueUpdates(*state_));

    if (landing.discards.empty()) return;
    LSP_LOG(debug, "{}: Linting failed for {} files, retrying", name_,
            landing.discards.size());
    for (const lint::LandingState::Discard& discard : landing.discards) {
      LSP_LOG(debug, "Discarded linter {} on file {} because of {}",
              discard.linter_name, discard.file_path.string(),
              lint::DiscardReasonName(discard.reason));
    }
    std::shared_ptr<DaemonClients> fresh = server_->GetDaemonClients();
    {
      std::lock_guard lock(clients_mutex_);
      clients_ = std::move(fresh);
    }
    ++attempt_number;
    if (attempt_number == kSubmissionAttempts) {
      LSP_LOG(debug, "{}: Linting failed after {} retries", name_,
              kSubmissionAttempts);
    }
  }
}

void SubmissionBuffer::CancelStream() {
  std::lock_guard lock(client_context_mutex_);
  if (client_context_) client_context_->TryCancel();
}

struct SubmissionBufferSet::Pool {
  boost::asio::thread_pool threads{kSubmissionThreads};
};

SubmissionBufferSet::SubmissionBufferSet(
    std::shared_ptr<ServerContext> server,
    std::shared_ptr<LanguageServerState> state)
    : server_(std::move(server)),
      state_(std::move(state)),
      pool_(std::make_unique<Pool>()) {
  if (server_->app_context() != nullptr) {
    torvy_context_ = server_->app_context()->TryGetTorvyContext();
  }
}

SubmissionBufferSet::~SubmissionBufferSet() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, buffer] : buffers_) buffer->CancelStream();
  }
  pool_->threads.join();
}

std::vector<std::string> SubmissionBufferSet::RunningNames() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, buffer] : buffers_) names.push_back(name);
  return names;
}

void SubmissionBufferSet::StartNewBuffer(bool config_changed) {
  std::lock_guard lock(mutex_);
  if (!config_changed) {
    bool reported = false;
    {
      std::lock_guard state_lock(state_->mutex);
      reported = state_->open_files_only;
    }
    if (reported && GetOpenWorkspaceUris(*state_).empty()) return;
  } else {
    if (server_->app_context() == nullptr) return;
    std::shared_ptr<context::TorvyContext> current =
        server_->app_context()->GetTorvyContext(true);
    if (torvy_context_ && current) {
      const std::shared_ptr<context::TorvyContext> old = torvy_context_;
      const auto& before = old->config();
      const auto& after = current->config();
      if (before.cli().version() != after.cli().version()) return;
      torvy_context_ = current;
      if (SameEnabledLinters(before.lint().enabled(), after.lint().enabled())) {
        return;
      }
    } else {
      torvy_context_ = current;
    }
  }
  const std::string name = fmt::format("diagnostics buffer {}", next_number_++);
  auto buffer = std::make_shared<SubmissionBuffer>(
      name, server_, state_, config_changed,
      [this, name](const std::vector<base::RelativePath>& paths) {
        CancelFiles(name, paths);
      },
      [this, name] { Finish(name); });
  buffers_.emplace(name, buffer);
  boost::asio::post(pool_->threads, [buffer] { buffer->Submit(); });
}

void SubmissionBufferSet::CancelFiles(
    const std::string& caller, const std::vector<base::RelativePath>& paths) {
  std::lock_guard lock(mutex_);
  for (auto& [name, buffer] : buffers_) {
    if (name == caller) continue;
    buffer->CancelInSession(paths);
  }
}

void SubmissionBufferSet::Finish(const std::string& name) {
  std::lock_guard lock(mutex_);
  buffers_.erase(name);
}

}  // namespace torvy::cli::lsp
