// Between runs: queueing files and stale queries, asking which linters apply,
// and walking the last run's findings one at a time.
#include <absl/container/flat_hash_map.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_sampler.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_rewrite.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/run_memo.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

// Results whose files a thread looks at before another one starts.
constexpr size_t kChecksPerThread = 256;

// A result without findings has nothing to offer nor a file to look at:
// most of a run's results (a formatted file's formatter result too), passed
// over without being made.
bool OffersNoFinding(const LintResultsFactoryCache::Result& result) {
  return result.upstream || !result.lint_result.factory ||
         result.lint_result.factory->ResultCount() == 0;
}

uint64_t Runner::AddPaths(std::span<const base::RelativePath> paths) {
  std::vector<base::RelativePath> directories;
  std::vector<base::RelativePath> files;
  for (const base::RelativePath& path : paths) {
    std::error_code error;
    const fs::file_status status =
        fs::status((session_context_->root_ / path).path(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("Cannot read the status of a queued path",
                                 (session_context_->root_ / path).path(),
                                 error);
    }
    (fs::is_directory(status) ? directories : files).push_back(path);
  }
  const source_control::PathSet found = source_control::ListExistingFiles(
      *session_context_->source_control_, directories, files);
  const size_t before = to_lint_.size();
  const LintContext& context = *session_context_->GetLintContext();
  for (const base::RelativePath& path : found) {
    // A named directory that holds Torvy's cache: its files are not counted.
    if (!context.IsTorvyOwn(path)) to_lint_.push_back(path);
  }
  return to_lint_.size() - before;
}

void Runner::QueueFiles(std::vector<base::RelativePath> paths) {
  if (to_lint_.empty()) {
    to_lint_ = std::move(paths);
    return;
  }
  to_lint_.insert(to_lint_.end(), std::make_move_iterator(paths.begin()),
                  std::make_move_iterator(paths.end()));
}

uint64_t Runner::QueueOverwritten() {
  // Fixes of a commit went to the work tree; linting again would read the
  // work tree through the snapshot's links and report the commit fixed.
  if (session_context_->target_info_.has_value()) {
    overwritten_files_.clear();
    return 0;
  }
  if (overwritten_files_.empty()) return 0;
  TakeRestoredResults();
  for (const auto& [query, result] : current_results_) {
    for (const auto& [path, type] : result.known_inputs) {
      if (overwritten_files_.contains(path.string())) {
        requeued_queries_.push_back(query);
      }
    }
  }
  const size_t before = to_lint_.size();
  for (const std::string& path : overwritten_files_)
    to_lint_.emplace_back(path);
  overwritten_files_.clear();
  return to_lint_.size() - before;
}

QueriesByPath Runner::QueryLinters(bool enabled_only) {
  const LintContext& context = *session_context_->GetLintContext();
  const SessionOptions& options = session_context_->options_;
  LinterSampler sampler(options.sample_size, context);
  LinterQueryOptions query_options;
  query_options.exclude_lfs = true;
  query_options.exclude_empty = true;
  query_options.exclude_too_large = true;
  query_options.exclude_ignored = !options.force;
  query_options.exclude_git_ignored = !options.force;
  query_options.enabled_only = enabled_only;
  query_options.session_type = options.session_type;
  query_options.session_scope = options.session_scope;
  if (session_context_->snapshot_) {
    query_options.root = &session_context_->root_;
    query_options.checked_tree = session_context_->checked_tree_.get();
  }
  SeenTargets seen;
  std::vector<LinterQueryResult> queries =
      context.GetLintersFor(to_lint_, seen, query_options);
  if (sampler.IsSampling() && !sampler.Finished()) {
    queries = sampler.Sample(queries);
  }
  QueriesByPath groups;
  absl::flat_hash_map<base::RelativePath, size_t> index;
  for (LinterQueryResult& query : queries) {
    auto [it, inserted] = index.try_emplace(query.path, groups.size());
    if (inserted)
      groups.emplace_back(query.path, std::vector<LinterQueryResult>{});
    groups[it->second].second.push_back(std::move(query));
  }
  return groups;
}

void Runner::AdvanceToNextFinding() {
  const base::AbsolutePath& root = session_context_->root_;
  while (true) {
    if (!current_findings_) {
      if (pending_results_.empty()) return;
      const LintResultsFactoryCache::Result& front = pending_results_.front();
      if (OffersNoFinding(front)) {
        pending_results_.pop_front();
        continue;
      }
      try {
        current_findings_ = front.lint_result.factory->MakeResults(
            root, front.lint_result.started);
        if (session_context_->snapshot_) {
          current_findings_->SetFixRoot(session_context_->fix_root_);
        }
      } catch (const DiscardError& error) {
        BuildDiscard(discards_, error, ResultLinterName(front.lint_result),
                     root.string());
        current_findings_.reset();
        pending_results_.pop_front();
      }
      continue;
    }
    if (current_findings_->AtEnd()) {
      overwritten_files_.insert(written_files_.begin(), written_files_.end());
      written_files_.clear();
      current_findings_.reset();
      pending_results_.pop_front();
      continue;
    }
    current_files_.clear();
    for (const base::RelativePath& file : current_findings_->AffectedFiles()) {
      current_files_.push_back(file.string());
    }
    const bool stale = std::any_of(current_files_.begin(), current_files_.end(),
                                   [this](const std::string& file) {
                                     return overwritten_files_.contains(file);
                                   });
    if (!stale) return;
    // Computed on content an applied fix has since rewritten.
    autofix_conflict_ = true;
    current_findings_->Next();
  }
}

bool Runner::CurrentFixesApplicable() {
  if (!current_findings_ || current_findings_->AtEnd()) return false;
  if (!session_context_->snapshot_) return true;
  const base::AbsolutePath& root = session_context_->root_;
  for (const base::RelativePath& file : current_findings_->AffectedFiles()) {
    if (!ResolvesInside(session_context_->fix_root_, root / file)) {
      return false;
    }
  }
  return true;
}

bool Runner::SkipCurrentFinding() {
  if (!current_findings_ || current_findings_->AtEnd()) return false;
  current_findings_->Next();
  AdvanceToNextFinding();
  return true;
}

void Runner::SkipAllFindings() {
  if (current_findings_ == nullptr) return;
  if (!written_files_.empty() || !overwritten_files_.empty()) {
    while (SkipCurrentFinding()) {
    }
    return;
  }
  // With no fix written no finding can be stale: each later result is only
  // looked at for what discards it, as AdvanceToNextFinding() would make
  // it, without a cursor over its findings.
  const base::AbsolutePath& root = session_context_->root_;
  current_findings_.reset();
  pending_results_.pop_front();
  // The results' looks at their files (a stat per fixed file) are their
  // own: a large run's, one after another, held up the end of every check.
  // What each throws is taken in the results' order afterwards.
  std::vector<std::exception_ptr> errors(pending_results_.size());
  base::SpreadOverProcessors(
      pending_results_.size(), kChecksPerThread, [&](size_t i) {
        const LintResultsFactoryCache::Result& result = pending_results_[i];
        if (OffersNoFinding(result)) return;
        try {
          result.lint_result.factory->CheckFiles(root,
                                                 result.lint_result.started);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
  for (const std::exception_ptr& error : errors) {
    const LintResultsFactoryCache::Result& front = pending_results_.front();
    if (error != nullptr) {
      try {
        std::rethrow_exception(error);
      } catch (const DiscardError& discard) {
        BuildDiscard(discards_, discard, ResultLinterName(front.lint_result),
                     root.string());
      }
    }
    pending_results_.pop_front();
  }
}

}  // namespace torvy::cli::lint
