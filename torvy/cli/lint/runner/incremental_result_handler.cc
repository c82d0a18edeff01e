/*
 * Runs lint results through directive parsing, discarding, issue steps and filing, and turns task
 * failures into discards or reports. A batch reaches CollectResults through Consume, which holds
 * the handler's mutex for the whole pass, so batches from different worker threads are collected
 * one after another. Within a pass, a null factory is the mark of a dropped result: the early
 * loops set it, one erase removes the marked entries, and the later code relies on the rest having
 * a factory. Current and upstream results share the batch but use separate directive stores and
 * tables, chosen by the result's upstream flag.
 */
#include "torvy/cli/lint/runner/incremental_result_handler.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_selection.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/runner.h"

namespace torvy::cli::lint {
namespace {

using Result = LintResultsFactoryCache::Result;

NoCheckContext MakeNoCheckContext(const LintContext& context) {
  NoCheckContext result;
  for (const auto& [name, linter] : context.linters()) {
    const bool enabled =
        linter->definition().enabled && linter->command().enabled;
    auto [it, inserted] = result.linters.try_emplace(name, enabled);
    // Several linters can share a name, and the name counts as enabled if at least one of them is.
    // With a disabled entry first and an enabled one second, try_emplace keeps false and this line
    // raises it to true; in the reverse order the stored true stays.
    if (!inserted && enabled) it->second = true;
  }
  result.comment_formats = context.comment_formats_by_name();
  // Computed from the filled context, so it has to come after both the linters and the comment
  // formats are set.
  result.fingerprint = NoCheckFingerprint(result);
  return result;
}

// The root a result's paths are relative to.
std::string RootOf(const SessionContext& session, bool upstream) {
  // An upstream result in a session without upstream info falls back to the session root, the same
  // choice the handler's constructor makes for its upstream directives.
  if (upstream && session.upstream_info_) {
    return session.upstream_info_->shadow_root.string();
  }
  return session.root_.string();
}

}  // namespace

// Tries the target's linter first, then the factory, then the recorded action. The last fallback
// keeps this usable for a result whose factory is null, but a caller that wants the factory's name
// must ask before it moves or clears the factory.
std::string ResultLinterName(
    const LintResultsFactoryCache::LintResult& result) {
  if (result.target.linter != nullptr) return result.target.linter->name();
  return result.factory ? result.factory->base().linter_name
                        : result.action.linter;
}

namespace {

const LinterSelection& FilterSet(const LintContext& context) {
  const LinterSelection* filter = &context.selection();
  PRECONDITION(filter != nullptr);
  return *filter;
}

}  // namespace

void CollectResults(std::deque<Result>& batch,
                    std::vector<LandingState::Discard>& discards,
                    const std::shared_ptr<SessionContext>& session,
                    std::optional<NoCheck>& current_nocheck,
                    std::optional<NoCheck>& upstream_nocheck,
                    LintAnalyticsCollector& analytics,
                    CollectedResults& current_results,
                    CollectedResults& upstream_results,
                    const std::optional<CollectedResults>& preloaded_upstream) {
  const std::shared_ptr<LintContext>& context = session->GetLintContext();
  const NoCheckContext nocheck_context = MakeNoCheckContext(*context);

  // Parse every input's directives first, so the filters below only look up;
  // a large batch (a cold run's) is read on the session's threads at once.
  std::vector<std::string> current_paths;
  std::vector<std::string> upstream_paths;
  for (const Result& result : batch) {
    const LintResultsFactoryCache::LintResult& lint_result = result.lint_result;
    if (result.discard || !lint_result.factory) continue;
    std::vector<std::string>& paths =
        result.upstream ? upstream_paths : current_paths;
    paths.push_back(lint_result.target.path.string());
    for (const auto& [path, type] : lint_result.known_inputs) {
      paths.push_back(path.string());
    }
  }
  // A job count of 0 still gives one thread.
  const size_t threads = std::max<size_t>(1, session->options_.num_jobs);
  if (current_nocheck) {
    current_nocheck->Prefetch(current_paths, nocheck_context, threads);
  }
  if (upstream_nocheck) {
    upstream_nocheck->Prefetch(upstream_paths, nocheck_context, threads);
  }
  for (Result& result : batch) {
    LintResultsFactoryCache::LintResult& lint_result = result.lint_result;
    if (result.discard) {
      // Its files changed while the linter ran: the findings are stale, and
      // one discard per result is enough.
      discards.push_back({base::RelativePath(result.discard->file_path),
                          result.discard->linter_name, result.discard->reason});
      lint_result.factory = nullptr;
      continue;
    }
    if (!lint_result.factory) continue;
    // Throws std::bad_optional_access if the batch holds a result of a tree whose directive store
    // is empty, so a caller must fill the store of each tree it passes results for.
    NoCheck& nocheck =
        (result.upstream ? upstream_nocheck : current_nocheck).value();
    try {
      // The target is an input too, whatever the cache recorded: a target
      // that vanished under the run makes the result a discard.
      // One the prefetch read is a file: no second look at it.
      const base::RelativePath& target = lint_result.target.path;
      // A directory has no directives of its own to parse and is skipped. A path that no longer
      // exists is not a directory either, so it still reaches ApplyNoCheck.
      if (nocheck.files().contains(target.string()) ||
          !std::filesystem::is_directory((nocheck.root() / target).path())) {
        nocheck.ApplyNoCheck(target.string(), nocheck_context);
      }
      for (const auto& [path, type] : lint_result.known_inputs) {
        nocheck.ApplyNoCheck(path.string(), nocheck_context);
      }
      // A formatter's target holds the directives that exempt it.
      if (const auto* overwrite =
              dynamic_cast<const FileOverwriteLintResults::Factory*>(
                  lint_result.factory.get())) {
        nocheck.ApplyNoCheck(overwrite->path().string(), nocheck_context);
      }
    } catch (const DiscardError& error) {
      // Only a DiscardError costs just this one result; other exceptions leave the function before
      // anything is filed. The name is taken before the factory is cleared below, since it may
      // come from the factory.
      BuildDiscard(discards, error, ResultLinterName(lint_result),
                   RootOf(*session, result.upstream));
      lint_result.factory = nullptr;
    }
  }
  std::erase_if(batch, [](const Result& result) {
    return result.lint_result.factory == nullptr;
  });

  // Grown once, not by doubling through a large run's results.
  const size_t upstream_count =
      std::count_if(batch.begin(), batch.end(),
                    [](const Result& result) { return result.upstream; });
  upstream_results.reserve(upstream_results.size() + upstream_count);
  // With 10 results left, 4 of them upstream, the upstream table gets room for 4 more and this one
  // for 10 - 4 = 6 more.
  current_results.reserve(current_results.size() + batch.size() -
                          upstream_count);
  for (Result& result : batch) {
    LintResultsFactoryCache::LintResult& lint_result = result.lint_result;
    const LinterQueryResult& query = lint_result.target;
    // Points into the record that issue_counts_ owns after the push below. The record is a heap
    // object of its own, so growth of that container does not move it. For an upstream result the
    // issue count is left as constructed.
    LinterIssueCount* count;
    {
      auto record = std::make_shared<LinterIssueCount>();
      record->group_name = query.file_group_name;
      record->linter_name = ResultLinterName(lint_result);
      count = record.get();
      std::lock_guard lock(analytics.mutex_);
      analytics.issue_counts_.push_back(std::move(record));
    }
    analytics.AddLintAction(lint_result.action);
    const LinterSelection& filter = FilterSet(*context);
    if (result.upstream) {
      lint_result.factory =
          CollectIssues(std::move(lint_result.factory),
                        upstream_nocheck.value(), filter, Tree::kUpstream);
      // A later result for the same query replaces the earlier one. The result is copied, not
      // moved, because the batch keeps its entries for the caller.
      upstream_results.insert_or_assign(query, lint_result);
    } else {
      lint_result.factory =
          CollectIssues(std::move(lint_result.factory), current_nocheck.value(),
                        filter, Tree::kCurrent);
      current_results.insert_or_assign(query, lint_result);
      // The record is already reachable through issue_counts_, so its count is written under the
      // same lock that published it.
      std::lock_guard lock(analytics.mutex_);
      count->issue_count = lint_result.factory->ResultCount();
    }
  }

  if (session->options_.dump_factories_path) {
    WriteHTLFactories(*session->options_.dump_factories_path,
                      session->source_control_, current_results);
  }

  // Replaces the whole upstream table, including what the loop above filed from this batch.
  if (preloaded_upstream) {
    // A caller may pass the table inside the optional as the output too; it is then already in
    // place and needs no copy.
    if (&*preloaded_upstream != &upstream_results) {
      upstream_results = *preloaded_upstream;
    }
    for (const auto& [query, result] : *preloaded_upstream) {
      analytics.AddLintAction(result.action);
    }
  }
}

IncrementalResultHandler::IncrementalResultHandler(
    std::shared_ptr<SessionContext> session)
    : session_context_(std::move(session)) {
  // Reads through the member, as the parameter was moved from in the initializer list.
  htl_mode_ = session_context_->GetLintContext()->config().hold_the_line_mode;
  current_nocheck_.emplace(session_context_->root_);
  upstream_nocheck_.emplace(session_context_->upstream_info_
                                ? session_context_->upstream_info_->shadow_root
                                : session_context_->root_);
}

IncrementalResultHandler::~IncrementalResultHandler() = default;

void IncrementalResultHandler::Consume(std::vector<Result> results) {
  // Tested before the lock, so a call made while collecting is off never waits. A batch already
  // past this test is still collected if the flag is cleared meanwhile.
  if (!collecting_) return;
  std::lock_guard lock(mutex_);
  const auto& upstream = session_context_->upstream_info_;
  std::vector<LinterQueryResult> counted;
  for (const Result& result : results) {
    const LinterQueryResult& query = result.lint_result.target;
    // With an upstream, the check result of a file the change did not add
    // is only half of a comparison; results with no upstream side count.
    const bool counts =
        !upstream || upstream->files.added.contains(query.path) ||
        (query.linter != nullptr &&
         (query.linter->command().kind == CommandKind::kFormat ||
          query.linter->command().disable_upstream));
    if (counts) counted.push_back(query);
  }
  // Leaves the entries of results moved from, which is why the counted queries were copied out
  // first. That also means a query whose result is discarded during collection still counts.
  std::deque<Result> batch(std::make_move_iterator(results.begin()),
                           std::make_move_iterator(results.end()));
  CollectResults(batch, discards_, session_context_, current_nocheck_,
                 upstream_nocheck_, analytics_, current_results_,
                 upstream_results_, std::nullopt);
  // Done after collection, so a batch that throws marks none of its queries as seen.
  for (LinterQueryResult& query : counted)
    seen_queries_.insert(std::move(query));
}

TaskFailureCallback IncrementalResultHandler::AddFailuresFunc(
    const std::filesystem::path& dir) {
  // The directory is copied because the callback outlives this call and the caller's reference.
  return [this, dir](const std::shared_ptr<base::TaskContextBase>& task) {
    const std::shared_ptr<base::TaskContextBase> held = task;
    const std::exception_ptr error = held->error();
    if (held->skipped() || !error) return;
    try {
      // Rethrown to sort the failure by type. Handlers are tried in order, so the std::exception
      // one stays last; the empty ones end a failure with neither a discard nor a report.
      std::rethrow_exception(error);
    } catch (const DiscardError& discard) {
      // Consume appends to the same discards under this mutex.
      std::lock_guard lock(mutex_);
      BuildDiscard(discards_, discard, TaskName(*held),
                   session_context_->root_.string());
    } catch (const LintCancellationException&) {
    } catch (const BatchFailureException&) {
    } catch (const base::MissingDownloadException&) {
    } catch (const base::UnsupportedPlatformException&) {
    } catch (const std::exception& failure) {
      // Takes only the failures mutex, so a report need not wait for a batch that is being
      // collected.
      std::lock_guard lock(failures_mutex_);
      HandleRethrownError(failure, *held, dir, task_failures_);
    }
  };
}

}  // namespace torvy::cli::lint
