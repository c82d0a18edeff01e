// The last run of a lint request, kept so that the same request finds its
// answer without a run while nothing the run read has changed. Like git's
// index, it trusts a file whose stat(2) is as it was: a run records the
// stat of every file its results read and of the directories holding them
// (a new file there changes the directory), and a later request reuses the
// run only when each is unchanged.
//
//   RunMemos memos;
//   std::optional<std::vector<MemoWitness>> seen =
//       TakeWitnesses(root, paths, started);
//   if (seen) memos.Put(memo);  // a memo with them
//   if (auto memo = memos.Find(key, context, to_lint); memo &&
//       WitnessesHold(root, memo->witnesses)) { ... }
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/landing/hold_the_line_types.h"
#include "torvy/cli/lint/landing/lint_analytics_collector.h"
#include "torvy/cli/lint/landing/nocheck.h"
#include "torvy/cli/lint/runner/incremental_result_handler.h"

namespace torvy::cli::lint {

class LintContext;
class Linter;
struct WalkedEntry;

// What stat(2) said of one file or directory, relative to the root (or by
// its absolute path, for a file outside the tree). A link is its own entry
// and, unless it leads to a directory (whose listing no file's result
// reads), its target's too.
struct MemoWitness {
  std::string path;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec modified{};
  timespec changed{};
  // The link's own inode and change time; zero for no link.
  ino_t link_inode = 0;
  timespec link_changed{};
  // Taken too close to the run's start to be trusted: never equal to a
  // stat, so a later request looks at the file again.
  bool doubtful = false;
};

// TakeWitnesses()
//
// The stats of `paths` (relative to `root`, each once) and of every
// directory on the way to them; an absolute path is taken alone. Nothing when
// one of them changed less than a clock step before `started`, the start of the
// run that read them: a later change in the same step would leave its stat as
// it is now. A regular file (no link) that `may_doubt` accepts is kept as a
// doubtful witness instead. The entries of `walked`, a walk of the tree
// under `root` made since `started`, are witnesses as the walk found them,
// without a stat of their own.
std::optional<std::vector<MemoWitness>> TakeWitnesses(
    const base::AbsolutePath& root, std::vector<std::string> paths,
    const timespec& started,
    const std::function<bool(const std::string& path)>& may_doubt = {},
    const std::vector<WalkedEntry>* walked = nullptr);

// WitnessesHold()
//
// Whether every witness still stats as recorded. With `watched` (whether a
// directory below the root, "" for the root, is one a file watcher has seen
// no change in since the run began), a witness in such a directory is taken
// as unchanged without a stat: a file, or a directory watched itself. Links
// and what lies outside the root are always looked at.
bool WitnessesHold(
    const base::AbsolutePath& root, const std::vector<MemoWitness>& witnesses,
    const std::function<bool(const std::string& directory)>& watched = {});

// ChangedWitnesses()
//
// The witnesses that no longer stat as recorded, each with its stat now, as
// WitnessesHold looks at them; nothing when more than `limit` changed.
std::optional<std::vector<std::pair<const MemoWitness*, MemoWitness>>>
ChangedWitnesses(
    const base::AbsolutePath& root, const std::vector<MemoWitness>& witnesses,
    size_t limit,
    const std::function<bool(const std::string& directory)>& watched = {});

// Whether the review passes over `result` at once: an upstream result, or
// one without findings (its cursor would start at its end).
bool OffersNoFinding(const LintResultsFactoryCache::Result& result);

// One run's request, what it read, and its outcome as the runner holds it
// after the run.
struct RunMemo {
  std::string key;
  // The linters the results point at; a request with another context
  // (another configuration) never finds this memo.
  std::shared_ptr<const LintContext> context;
  std::vector<base::RelativePath> to_lint;
  std::vector<MemoWitness> witnesses;
  // The file watcher's count of changes when the witnesses were taken;
  // none when it was not known.
  std::optional<uint64_t> change_count;
  // The earliest expiry of a cached result it holds; none: zero.
  MicrosecondTime expires{};

  std::deque<LintResultsFactoryCache::Result> pending_results;
  CollectedResults current_results;
  CollectedResults upstream_results;
  absl::flat_hash_map<const Linter*, absl::flat_hash_set<std::string>>
      execution_files;
  NoCheck::Files current_nocheck;
  NoCheck::Files upstream_nocheck;
  std::shared_ptr<const HoldTheLineResult> htl_result;
  LintAnalyticsCollector analytics;
  // The target of each collected result in the order the run collected
  // them: one per issue count and lint action of `analytics`.
  std::vector<base::RelativePath> collected;
  // Per queued path: a digest of what the linter query found for it.
  absl::flat_hash_map<std::string, uint64_t> scan_signatures;
  // What results read besides their own target, and the executions' files:
  // a change there reaches more than one target.
  absl::flat_hash_set<std::string> shared_inputs;
  // A result whose settings make it read the repository: any file can
  // change it, so every later run runs whole.
  bool reads_repository = false;
  // The linters of results whose command reads the repository: a change of
  // a file that keys them makes the next run whole; of another, not.
  std::vector<const Linter*> repository_readers;
  // Every result's findings and rewrites lie in its own target: a run on
  // top of this one may hold the line for its changed targets alone.
  bool results_in_targets = false;
};

// The daemon's memo of its last run; thread-safe.
class RunMemos {
 public:
  // The memo of a run of `key` over `to_lint` with `context`, if the last
  // run was one; its witnesses are still to be checked.
  std::shared_ptr<const RunMemo> Find(
      const std::string& key, const LintContext* context,
      const std::vector<base::RelativePath>& to_lint) const;
  // Keeps `memo` in place of the last one.
  void Put(std::shared_ptr<const RunMemo> memo);
  // Gives up `memo`, the kept one, to a caller that holds the only other
  // reference to it, so that the caller's run may take its tables apart;
  // null (and `memo` stays kept) when anyone else holds it too.
  std::shared_ptr<RunMemo> Take(const RunMemo& memo);
  // The watcher's count as of which the witnesses of `memo`, the kept one,
  // are known to hold: its own, or a later one they were found to hold at.
  std::optional<uint64_t> ChangeCount(const RunMemo& memo) const;
  // Records that the witnesses of `memo` held at `count`.
  void Recount(const RunMemo& memo, uint64_t count);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RunMemo> memo_;
  std::optional<uint64_t> count_;
};

}  // namespace torvy::cli::lint
