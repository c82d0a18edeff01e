/*
 * Builds everything a lint session reads, in an order that matters: first the index's shadow tree,
 * then the commit's, then the upstream, then the check for an earlier upload, then the run limits.
 * The first two steps may replace root_ and set checked_tree_, and the upstream's file changes are
 * computed against those two. fix_root_ keeps the starting directory throughout. A failed upstream
 * search is stored in upstream_error_, while errors of the other steps leave the constructor and
 * end the session.
 */
#include "torvy/cli/lint/context/session_context.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "torvy/base/concurrency_group.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/run_slots.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint {
namespace {

std::mutex maker_mutex;
// The static is created on first use. Callers hold maker_mutex for as long as they use the
// returned reference.
CheckRunTargetMaker& Maker() {
  static CheckRunTargetMaker maker;
  return maker;
}

const base::StatusKey kUpstreamKey{"torvy", "torvy::upstream", std::nullopt};

// The directory the session starts from: an explicit root wins over the app's repository root, and
// the source control's own root is the last resort.
base::AbsolutePath InitialRoot(const context::AppContext& app,
                               const SessionOptions& options,
                               const source_control::SourceControl& scm) {
  if (options.root) return *options.root;
  if (app.paths != nullptr) return base::AbsolutePath(app.paths->repo_root);
  return scm.root();
}

// Sets the upstream job done however the constructor ends.
class UpstreamJobGuard {
 public:
  // The reporter is kept by reference and used again in the destructor, so it has to outlive the
  // guard.
  explicit UpstreamJobGuard(base::StatusReporter& reporter)
      : reporter_(reporter) {
    reporter_.AddJob(torvy::proto::v1::JOB_TYPE_UNSPECIFIED, kUpstreamKey,
                     "Detecting changed files", 1);
    reporter_.SetStatus(kUpstreamKey, torvy::proto::v1::STATUS_RUNNING);
  }
  ~UpstreamJobGuard() {
    reporter_.SetStatus(kUpstreamKey, torvy::proto::v1::STATUS_DONE);
  }
  UpstreamJobGuard(const UpstreamJobGuard&) = delete;
  UpstreamJobGuard& operator=(const UpstreamJobGuard&) = delete;

 private:
  base::StatusReporter& reporter_;
};

// The commit_hash (field 1) of a stored hold-the-line upstream. A damaged
// record gives what was read before the damage.
std::string StoredUpstreamCommit(const std::string& bytes) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  std::string commit_hash;
  // ReadTag() gives 0 at the end of the input and on a malformed tag, and either ends the loop.
  while (uint32_t tag = input.ReadTag()) {
    // A tag is the field number shifted left by 3 plus the wire type, here (1 << 3) | 2 = 10.
    // Other fields are skipped, and if field 1 is repeated the last one counts.
    if (tag ==
        WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::ReadString(&input, &commit_hash)) break;
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      break;
    }
  }
  return commit_hash;
}

// A null commit becomes a null shared_ptr, which FindUpstream() relies on when it tests whether a
// commit was found.
std::shared_ptr<source_control::Commit> Shared(
    std::unique_ptr<source_control::Commit> commit) {
  return std::shared_ptr<source_control::Commit>(std::move(commit));
}

}  // namespace

void SetCheckRunTargetMaker(CheckRunTargetMaker maker) {
  std::lock_guard lock(maker_mutex);
  Maker() = std::move(maker);
}

// The options are copied into the other constructor, not moved: the LintContext argument reads
// them too, and the order in which the arguments are evaluated is not fixed.
SessionContext::SessionContext(context::AppContext& app, SessionOptions options)
    : SessionContext(app,
                     std::make_shared<LintContext>(
                         app, options.session_type, options.filter,
                         options.formatters_only, options.path_ignores),
                     options) {}

// Members are initialized in the order the class declares them. The parameter is moved from at
// options_, so InitialRoot() reads options_ instead, and fix_root_ can copy root_ because it is
// declared after it.
SessionContext::SessionContext(context::AppContext& app,
                               std::shared_ptr<LintContext> lint_context,
                               SessionOptions options)
    : app_context_(&app),
      options_(std::move(options)),
      source_control_(app.GetSourceControl()),
      torvy_context_(app.TryGetTorvyContext()),
      lint_context_(std::move(lint_context)),
      root_(InitialRoot(app, options_, *source_control_)),
      fix_root_(root_) {
  if (options_.upload_options) {
    CheckRunTargetMaker maker;
    {
      std::lock_guard lock(maker_mutex);
      // Copied under the lock and called after it is released, so a slow maker does not block
      // SetCheckRunTargetMaker() or other sessions.
      maker = Maker();
    }
    if (!maker) {
      throw base::UserException("Uploading check results is not supported yet");
    }
    check_run_target_ = maker(*options_.upload_options, app, *source_control_);
  }
  if (options_.environment) environment_ = *options_.environment;
  status_reporter_ = options_.status_reporter != nullptr
                         ? options_.status_reporter
                         : std::make_shared<base::StatusReporter>();

  // Has to come before the commit is looked at, since MakeCommitInfo() reads index_info_ and takes
  // root_ as its source.
  if (options_.index || options_.index_file) MakeIndexInfo();

  // A commit ref takes precedence over the index: when both are given, the linters see the
  // commit's shadow tree, and the index serves as what the commit is compared with.
  if (options_.commit_ref) {
    spdlog::debug("Updating target info using provided ref {}",
                  *options_.commit_ref);
    target_info_ = MakeCommitInfo(
        Shared(source_control_->GetTree(*options_.commit_ref)), false);
    if (target_info_) {
      root_ = target_info_->shadow_root;
      checked_tree_ = target_info_->commit->GetTree();
    }
  } else if (index_info_) {
    root_ = index_info_->shadow_root;
    checked_tree_ = index_info_->tree;
  }
  // The two paths start out equal, so they differ only once a shadow tree has replaced root_.
  snapshot_ = root_.path() != fix_root_.path();

  // Lives until the constructor ends, so the job is also set done when CheckNotUploaded() throws.
  UpstreamJobGuard upstream_job(*status_reporter_);
  try {
    // Runs once root_ and checked_tree_ are settled, because the upstream's changes are taken
    // against them.
    FindUpstream();
  } catch (const std::exception& e) {
    std::optional<std::string> reference = sentry::TryReportException(
        e, "Error constructing upstream",
        {{sentry::SentryTag::kCallsite, "SessionContext"}}, {});
    spdlog::info("Error getting upstream branching point (reference: {})",
                 reference.value_or("none"));
    upstream_error_ = std::current_exception();
  } catch (...) {
    spdlog::info("Error getting upstream branching point");
    upstream_error_ = std::current_exception();
  }

  // Outside the try block on purpose of effect: its exception ends the construction instead of
  // landing in upstream_error_.
  CheckNotUploaded();

  run_slots_ = std::make_shared<RunSlots>(base::UsableProcessors());

  std::lock_guard lock(app.concurrency_mutex);
  // The map is copied but the groups stay shared with the app. The app's mutex is taken before
  // each group's, and code that needs both must keep that order to avoid a deadlock.
  command_limits_.insert(app.concurrency_groups.begin(),
                         app.concurrency_groups.end());
  for (const auto& [key, group] : command_limits_) {
    std::lock_guard group_lock(group->mutex);
    // A command whose limit is 0 or less gets no entry, so a key found in command_limits_ may be
    // absent from limited_resources_.
    if (group->limit > 0) {
      limited_resources_.emplace(
          key, std::make_shared<base::LimitedResource>(group->limit));
    }
  }
}

SessionContext::~SessionContext() = default;

const std::shared_ptr<LintContext>& SessionContext::GetLintContext() const {
  PRECONDITION(lint_context_ != nullptr);
  return lint_context_;
}

void SessionContext::MakeIndexInfo() {
  if (app_context_->repo_kind != context::RepoKind::kGit) {
    throw std::runtime_error("Cannot make index info for non-git workspaces");
  }
  spdlog::info("Using index file {}",
               options_.index_file.value_or("default index"));
  // Whatever fails in here, from reading the index to making the shadow tree, reaches the caller
  // as the one message below.
  try {
    std::shared_ptr<source_control::Tree> tree =
        source_control_->GetIndex(options_.index_file)->GetTree();
    FileChanges files = FileChangesFromStatus(*tree);
    // Stands in when the app has no paths, with only temp_dir set. It is declared outside the
    // conditional because `paths` may refer to it until the shadow tree is made.
    config::Paths fallback;
    fallback.temp_dir = base::GetScratchRoot();
    const config::Paths& paths =
        app_context_->paths != nullptr ? *app_context_->paths : fallback;
    base::AutoDeleteDir shadow = MakeShadowTree(
        paths, files, *tree, base::AbsolutePath(source_control_->root()));
    // Taken before shadow is moved into index_info_. The braces are evaluated left to right, so
    // asking shadow for its path there would come after the move.
    base::AbsolutePath shadow_root(shadow.path());
    index_info_.emplace(IndexInfo{std::move(tree), std::move(files),
                                  std::move(shadow), shadow_root});
    // Changed last, so a failure above leaves root_ as it was.
    root_ = std::move(shadow_root);
  } catch (...) {
    throw std::runtime_error("Error creating shadow tree from index");
  }
}

std::optional<CommitInfo> SessionContext::MakeCommitInfo(
    std::shared_ptr<source_control::Commit> commit, bool for_upstream,
    std::string* failure) {
  config::Paths fallback;
  fallback.temp_dir = base::GetScratchRoot();
  // The commit is taken against the index when the session checks that,
  // and the upstream against what the session checks, whatever the work
  // tree holds: its shadow tree links to the checked one.
  source_control::Tree* checked_tree = nullptr;
  if (for_upstream) {
    checked_tree = checked_tree_.get();
  } else if (index_info_) {
    checked_tree = index_info_->tree.get();
  }
  // Holds plain pointers to the fallback paths, the checked tree and the linters' config paths, so
  // it is good only for the call below. The config paths are passed for the upstream alone.
  CommitInfoSource source{
      .paths = app_context_->paths != nullptr ? app_context_->paths.get()
                                              : &fallback,
      .checked_tree = checked_tree,
      .config_paths = for_upstream && lint_context_ != nullptr
                          ? &lint_context_->config_file_paths()
                          : nullptr,
      .source_root = root_.path()};
  std::optional<CommitInfo> info =
      lint::MakeCommitInfo(source, std::move(commit), for_upstream, failure);
  // Torvy's own files (a cache kept in the checkout) are no one's change.
  if (info && lint_context_ != nullptr) {
    for (PathSet* set :
         {&info->files.added, &info->files.modified, &info->files.deleted}) {
      absl::erase_if(*set, [this](const base::RelativePath& path) {
        return lint_context_->IsTorvyOwn(path);
      });
    }
  }
  return info;
}

// Tries the sources in a fixed order: the stored upstream file, then nothing at all if skipping
// was asked for, then the named upstream, then detection from the branch, and HEAD when no linter
// is enabled. Exceptions thrown here are caught by the constructor.
void SessionContext::FindUpstream() {
  if (options_.htl_factories_path) {
    spdlog::debug("Making UpstreamInfo from --htl-factories-path");
    base::File file =
        base::File::Open(*options_.htl_factories_path, O_RDONLY, "rb");
    const std::string commit_hash = StoredUpstreamCommit(file.ReadAll());
    std::shared_ptr<source_control::Commit> commit;
    try {
      // Only a git error is reworded as a bad ref. Other exceptions, such as one from opening the
      // file, pass through unchanged.
      commit = Shared(source_control_->GetTree(commit_hash));
    } catch (const git::Exception&) {
      base::ThrowUserException(
          "--htl-factories-path contains a malformed commit ref '{}'",
          commit_hash);
    }
    upstream_info_ = MakeCommitInfo(std::move(commit), true);
    return;
  }
  // Leaves upstream_info_ and upstream_error_ both empty, so a missing upstream does not by itself
  // mean that the search failed.
  if (options_.skip_upstream) return;

  std::shared_ptr<source_control::Commit> commit;
  if (!options_.upstream.empty()) {
    spdlog::info("Using provided upstream of {}", options_.upstream);
    try {
      commit = Shared(source_control_->GetTree(options_.upstream));
    } catch (const git::Exception&) {
      base::ThrowUserException("--upstream '{}' not found in repo.",
                               options_.upstream);
    }
  } else if (lint_context_ != nullptr &&
             !lint_context_->EnabledLinterSet().empty()) {
    // A commit checked by its ref branches off where it does, not where
    // HEAD does.
    const std::string checked = target_info_ ? *options_.commit_ref : "HEAD";
    // The merge base with the branch's upstream is preferred. The divergent commit is looked up
    // only when this gives null.
    commit = Shared(source_control_->GetUpstreamMergeBaseOf(checked));
    if (commit != nullptr) {
      spdlog::debug(
          "Using the git branch upstream of {} as the branching point for "
          "runner",
          commit->GetSha());
    } else {
      try {
        commit = Shared(source_control_->GetDivergentCommitOf(checked));
      } catch (const base::UserException& e) {
        base::ThrowUserException(
            "Unable to detect an upstream commit on this branch: {}", e.what());
      }
      if (commit != nullptr) {
        spdlog::debug(
            "Using divergent commit {} as the branching point for "
            "runner",
            commit->GetSha());
      }
    }
  } else {
    spdlog::debug(
        "No linters enabled, using HEAD as the branching point for runner");
    commit = Shared(source_control_->GetHeadCommit());
  }
  // Noted now because commit is moved away by the next call. Finding no commit throws nothing
  // here; a commit that was found but gave no info is an error when a reason came with it.
  const bool found = commit != nullptr;
  std::string failure;
  upstream_info_ = MakeCommitInfo(std::move(commit), true, &failure);
  if (found && !upstream_info_ && !failure.empty()) {
    base::ThrowUserException("Can not detect upstream commit: {}", failure);
  }
}

// Stops a second upload for the same commit unless replacing was asked for. A failed status call
// gives 0, which matches none of the three states, so the session goes on; a status of 2, still
// processing, ends it.
void SessionContext::CheckNotUploaded() {
  if (!check_run_target_ || check_run_target_->replace) return;
  if (check_run_target_->client == nullptr) return;
  const int32_t status = check_run_target_->client->GetCheckRunStatus(
      check_run_target_->repo_id, check_run_target_->commit_hash,
      check_run_target_->api_token);
  if (status == kCheckRunStarting || status == kCheckRunProcessing ||
      status == kCheckRunSuccess) {
    throw base::UserException(
        "Check results have previously been uploaded for this commit.\nRun "
        "with --replace to overwrite them.");
  }
}

}  // namespace torvy::cli::lint
