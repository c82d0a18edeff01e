// Target discovery: which linters apply to the queued files, sent to the run
// in batches while linting goes on.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_sampler.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/log.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint {
namespace {

// Bounds each query request and batch, so the first tasks start early.
constexpr size_t kChunkSize = 1024;

// States that keep a query out of the batches unless the session forces linting. One bit is
// enough, and several can be set at once.
constexpr uint16_t kSkipBits =
    kIgnoredByConfig | kIgnoredByGit | kEmptyFile | kTooLarge;

// Marks the scanning job done however discovery ends.
class ScanJob {
 public:
  // The reporter may be null, in which case the job does nothing. It is not owned and must outlive
  // this object.
  explicit ScanJob(base::StatusReporter* reporter) : reporter_(reporter) {
    if (reporter_ == nullptr) return;
    reporter_->AddJob(torvy::proto::v1::JOB_TYPE_UNSPECIFIED, Key(),
                      "Scanning the filesystem", 1);
    reporter_->SetStatus(Key(), torvy::proto::v1::STATUS_RUNNING);
  }
  ~ScanJob() {
    if (reporter_ == nullptr) return;
    // An exception leaving a destructor would end the program, so a failing status update is only
    // logged.
    try {
      reporter_->SetStatus(Key(), torvy::proto::v1::STATUS_DONE);
    } catch (const std::exception& e) {
      CLI_LOG(warn, "Could not finish the scanning job: {}", e.what());
    }
  }
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

 private:
  static base::StatusKey Key() { return {"torvy", "torvy::scanning"}; }

  base::StatusReporter* reporter_;
};

// Closes the channel however discovery ends, after the job is marked done.
class ChannelCloser {
 public:
  explicit ChannelCloser(BatchChannel& channel) : channel_(channel) {}
  // Closing in the destructor also covers an exception during the scan, so the receiving side is
  // not left waiting for batches that will not come.
  ~ChannelCloser() { channel_.Close(); }
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

 private:
  BatchChannel& channel_;
};

}  // namespace

LinterQueryOptions Runner::ScanQueryOptions() const {
  const SessionOptions& options = session_context_->options_;
  LinterQueryOptions query_options;
  query_options.exclude_lfs = true;
  query_options.enabled_only = true;
  query_options.session_type = options.session_type;
  query_options.session_scope = options.session_scope;
  // A checked commit's or index's files decide, not the work tree's.
  if (session_context_->snapshot_) {
    // Both pointers refer to objects held by the session, so the returned options must not be used
    // after it is gone.
    query_options.root = &session_context_->root_;
    query_options.checked_tree = session_context_->checked_tree_.get();
  }
  return query_options;
}

// Adds to whatever a path already has, starting from 0 for a new path, so results from several
// chunks accumulate. Unsigned overflow simply wraps. absl hashes are seeded per process, so the
// sums can be compared only within one run of the program.
void AddScanSignatures(const std::vector<LinterQueryResult>& queries,
                       absl::flat_hash_map<std::string, uint64_t>& signatures) {
  for (const LinterQueryResult& query : queries) {
    // Summed: the digest of a path does not depend on the queries' order.
    signatures[query.path.string()] +=
        absl::HashOf(query.KeyText(), query.linter_applies_state,
                     query.file_group_name, query.is_file, query.num_files);
  }
}

void Runner::ScanFilesystem(BatchChannel& channel,
                            const std::string& upstream_ref) {
  // Locals are destroyed in reverse order. The closer must therefore be declared before the job,
  // so that the job is marked done first and the channel closes last.
  ChannelCloser closer(channel);
  ScanJob job(session_context_->status_reporter_.get());
  const LintContext& context = *session_context_->GetLintContext();
  const SessionOptions& options = session_context_->options_;

  // A run with requeued queries gets a sample size of 0 instead of the session's sample size.
  LinterSampler sampler(requeued_queries_.empty() ? options.sample_size : 0,
                        context);
  SeenTargets seen;
  uint64_t batch_number = 0;

  if (!requeued_queries_.empty()) {
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(requeued_queries_.begin(), requeued_queries_.end());
    requeued_queries_.erase(
        std::unique(requeued_queries_.begin(), requeued_queries_.end()),
        requeued_queries_.end());
    for (const LinterQueryResult& query : requeued_queries_) {
      // Must happen before the queries are moved out below. The same set then goes to every
      // GetLintersFor call, so the scan knows which targets have already been sent.
      seen.insert(
          TargetToLint{query.linter, query.path, query.file_group_name});
    }
    std::vector<LinterQueryResult> requeued = std::move(requeued_queries_);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly and
    // the member can be filled again.
    requeued_queries_.clear();
    EmitBatch(channel, upstream_ref, batch_number, std::move(requeued));
  }

  if (sampler.IsSampling() && !sampler.Finished()) {
    to_lint_ = LinterSampler::ReorderPaths(to_lint_);
  }

  const LinterQueryOptions query_options = ScanQueryOptions();
  // Rounds up to the number of chunks: 2500 files give (2500 + 1023) / 1024 = 3, with chunks of
  // 1024, 1024 and 452 files. An empty queue gives 0, and the loop does not run.
  const size_t parts = (to_lint_.size() + kChunkSize - 1) / kChunkSize;

  for (size_t begin = 0; begin < to_lint_.size(); begin += kChunkSize) {
    const size_t end = std::min(to_lint_.size(), begin + kChunkSize);
    const std::vector<base::RelativePath> chunk(to_lint_.begin() + begin,
                                                to_lint_.begin() + end);
    std::vector<LinterQueryResult> queries =
        context.GetLintersFor(chunk, seen, query_options);
    // Comes before the split, which moves the queries away, and so the signatures also cover the
    // skipped ones.
    AddScanSignatures(queries, scan_signatures_);
    std::vector<LinterQueryResult> lintable;
    std::vector<LinterQueryResult> skipped;
    for (LinterQueryResult& query : queries) {
      // With force, even ignored, empty or too large files are linted. A state with none of the
      // skip bits stays in the batch, even if it is not kApplies.
      if (options.force || (query.linter_applies_state & kSkipBits) == 0) {
        lintable.push_back(std::move(query));
      } else {
        skipped.push_back(std::move(query));
      }
    }
    if (!sampler.IsSampling() || sampler.Finished()) {
      EmitBatch(channel, upstream_ref, batch_number, std::move(lintable),
                parts);
      // Taken only after EmitBatch has returned, because EmitBatch locks the same mutex.
      std::lock_guard lock(analytics_.mutex_);
      for (const LinterQueryResult& query : skipped) {
        const uint16_t state = query.linter_applies_state;
        analytics_.ignores_.push_back(LandingState::Ignore{
            .linter = query.linter->name(),
            .path = query.path,
            .git_ignored = (state & kIgnoredByGit) != 0,
            .ignored = (state & kIgnoredByConfig) != 0,
            .skip_empty = (state & kEmptyFile) != 0,
            .skip_too_large = (state & kTooLarge) != 0,
        });
      }
      continue;
    }
    // A sampled batch holds only the chosen queries. Skipped ones are not recorded as ignored
    // here, and the number of parts is not passed, since the scan may stop early.
    EmitBatch(channel, upstream_ref, batch_number, sampler.Sample(lintable));
    if (sampler.Finished()) break;
  }
}

void Runner::EmitBatch(BatchChannel& channel, const std::string& upstream_ref,
                       uint64_t& batch_number,
                       std::vector<LinterQueryResult> queries,
                       size_t run_parts) {
  const LintContext& context = *session_context_->GetLintContext();
  // batch_number is the caller's counter and goes up with every batch, requeued ones included, so
  // no number is used twice in a scan.
  std::shared_ptr<ExecutionContext> execution = ExecutionContext::Create(
      context, queries, root_.string(), session_context_, upstream_ref,
      session_context_->options_.write_reports, batch_number++, run_parts);

  // The files besides the targets that each linter's execution reads.
  const IncludeScanContext scan_context = IncludeScanContextOf(*execution);
  for (const LinterQueryResult& query : queries) {
    KnownInputs inputs;
    if (scan_context.paths != nullptr) {
      execution->basic_include_scanner_->Scan(inputs, query.linter->command(),
                                              root_, query.path.string(),
                                              scan_context);
    }
    // The lookup creates an entry for the linter even when the scan found nothing. The set grows
    // over all batches, and the target itself is left out of it.
    absl::flat_hash_set<std::string>& files = execution_files_[query.linter];
    for (const auto& [path, type] : inputs) {
      if (path != query.path) files.insert(path.string());
    }
  }

  // Per path, in batch order: which linters apply, for the lint analytics.
  std::vector<base::RelativePath> paths;
  // Holds pointers to the elements of queries, so that vector must not change while this map is in
  // use. The separate paths list keeps the batch order, which a hash map does not.
  absl::flat_hash_map<base::RelativePath, std::vector<const LinterQueryResult*>>
      by_path;
  for (const LinterQueryResult& query : queries) {
    auto [it, inserted] = by_path.try_emplace(query.path);
    if (inserted) paths.push_back(query.path);
    it->second.push_back(&query);
  }
  {
    std::lock_guard lock(analytics_.mutex_);
    for (const base::RelativePath& path : paths) {
      bool applicable = false;
      bool config_ignored = false;
      for (const LinterQueryResult* query : by_path.at(path)) {
        if (query->linter_applies_state == kApplies) {
          const Linter& linter = *query->linter;
          if (!linter.definition().enabled || !linter.command().enabled) {
            analytics_.disabled_linters_.emplace_back(query->file_group_name,
                                                      linter.name());
          }
          applicable = true;
        } else if ((query->linter_applies_state & kIgnoredByConfig) != 0) {
          // One ignored query decides for the whole path, and the break keeps it from being listed
          // twice. If the first query applies and the second is ignored by the config, the path is
          // listed as ignored, but a disabled linter noted for the first query stays recorded.
          analytics_.config_ignored_paths_.push_back(path.string());
          config_ignored = true;
          break;
        }
      }
      if (!config_ignored && !applicable) {
        analytics_.paths_without_linters_.push_back(path.string());
      }
    }
  }

  // Comes last because it gives away both the execution and the queries that the steps above read.
  channel.Push(Batch{std::move(execution), std::move(queries)});
}

}  // namespace torvy::cli::lint
