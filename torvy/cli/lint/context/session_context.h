// What every step of one lint session reads: the repository, its
// configuration and linters, the directory the linters see (the working
// tree, or a shadow tree of the index or of a commit), the upstream commit
// with the files changed since, and the upload target. Built once when the
// session starts, then only read (except the key-value store below, which
// has its own lock).
//
// Example:
//
//   auto session = std::make_shared<SessionContext>(app, lint_context,
//                                                   options);
//   if (session->upstream_info_) Compare(session->upstream_info_->files);
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "absl/container/flat_hash_map.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/cli/lint/context/commit_info.h"
#include "torvy/cli/lint/context/session_options.h"

namespace torvy::base {
struct ConcurrencyGroup;
class LimitedResource;
class StatusReporter;
}  // namespace torvy::base

namespace torvy::cli::clients {
class EdgeClient;
}  // namespace torvy::cli::clients

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::lint {

class LintContext;
class RunSlots;

// The backend calls of a check-run upload that a session makes itself.
class CheckRunClient {
 public:
  virtual ~CheckRunClient() = default;
  // The state of the check run of `commit_hash` in repository `repo_id`
  // (the numbers of CheckRunStatus); 0 when the call fails.
  virtual int32_t GetCheckRunStatus(const std::string& repo_id,
                                    const std::string& commit_hash,
                                    const std::string& api_token) = 0;
};

// Where a session's results are uploaded.
struct CheckRunTarget {
  std::string api_token;
  bool replace = false;
  // The full hash of the commit whose results are uploaded.
  std::string commit_hash;
  std::string repo_id;
  std::shared_ptr<CheckRunClient> client;
  // What the upload at the end of the session needs besides.
  std::string series_name;
  std::optional<std::string> upload_id;
  // Owner and name on the code host, for the issues' links.
  std::string owner;
  std::string name;
  // The code host's kind; 1 is GitHub, the only one.
  int32_t provider = 1;
  // The repository root, absolute, whose files the issues quote.
  std::filesystem::path repo_root;
  std::shared_ptr<clients::EdgeClient> edge_client;
};

// Looks up (or creates) the repository at the backend for an upload.
using CheckRunTargetMaker = std::function<CheckRunTarget(
    const UploadOptions& options, context::AppContext& app,
    source_control::SourceControl& source_control)>;

// SetCheckRunTargetMaker()
//
// Installs the upload set-up; an empty one (the default) makes sessions
// with upload options fail with "Uploading check results is not supported
// yet".
void SetCheckRunTargetMaker(CheckRunTargetMaker maker);

// The check-run states that mean results are already there.
inline constexpr int32_t kCheckRunStarting = 1;
inline constexpr int32_t kCheckRunProcessing = 2;
inline constexpr int32_t kCheckRunSuccess = 3;

class SessionContext {
 public:
  // Throws when the session cannot start: no source control, upload set-up
  // errors, an index requested outside git ("Cannot make index info for
  // non-git workspaces") or not shown ("Error creating shadow tree from
  // index"), results already uploaded for the commit. A failure to find
  // the upstream does not throw: it is kept in upstream_error_.
  SessionContext(context::AppContext& app,
                 std::shared_ptr<LintContext> lint_context,
                 SessionOptions options);
  // Builds the lint context from `app` and `options` first.
  SessionContext(context::AppContext& app, SessionOptions options);
  ~SessionContext();
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  // Throws GslException when there is no lint context.
  const std::shared_ptr<LintContext>& GetLintContext() const;

  context::AppContext* app_context_;
  const SessionOptions options_;
  std::shared_ptr<source_control::SourceControl> source_control_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  std::shared_ptr<LintContext> lint_context_;
  std::optional<CheckRunTarget> check_run_target_;
  // Guards shared_by_key_.
  std::mutex mutex_;
  // Objects the session's users share, by a key of their choosing.
  absl::flat_hash_map<uint64_t, std::shared_ptr<void>> shared_by_key_;
  std::shared_ptr<base::StatusReporter> status_reporter_;
  // Where the linters see the repository's files.
  base::AbsolutePath root_;
  // Where fixes are written: root_ itself, or, when root_ is a snapshot
  // (a shadow tree of the index or of a commit), the tree its links lead
  // to. Fixes then reach only the files the snapshot shares with it.
  base::AbsolutePath fix_root_;
  // root_ is a shadow tree of the index or of a commit.
  bool snapshot_ = false;
  // What the linters' children start from: the program's own environment,
  // or the one a client sent with its request.
  base::ProcessEnvironment environment_ = base::ProgramEnvironment();
  std::optional<IndexInfo> index_info_;
  // Why the upstream is unknown; null when it was found (or not wanted).
  std::exception_ptr upstream_error_;
  std::optional<CommitInfo> upstream_info_;
  std::optional<CommitInfo> target_info_;
  // The tree of target_info_, else of index_info_; null when the session
  // checks the work tree.
  std::shared_ptr<source_control::Tree> checked_tree_;
  // Per "{linter}/{command}": the run's concurrency limits.
  std::unordered_map<std::string, std::shared_ptr<base::ConcurrencyGroup>>
      command_limits_;
  // Per "{linter}/{command}": what the session's tasks of that command hold
  // while they run, sized by the command's limit when the session started.
  std::unordered_map<std::string, std::shared_ptr<base::LimitedResource>>
      limited_resources_;
  // Where the session's linter processes wait for a processor while a run
  // over a whole project goes on.
  std::shared_ptr<RunSlots> run_slots_;

 private:
  void MakeIndexInfo();
  // Where the upstream comes from; throws when it cannot be found.
  void FindUpstream();
  std::optional<CommitInfo> MakeCommitInfo(
      std::shared_ptr<source_control::Commit> commit, bool for_upstream,
      std::string* failure = nullptr);
  void CheckNotUploaded();
};

}  // namespace torvy::cli::lint
