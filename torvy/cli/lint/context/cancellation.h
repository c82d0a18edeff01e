// Cancelling lint work: each task of a lint request registers a callback
// under its key (linter command and target) before it runs; cancelling files
// or the whole request runs those callbacks on the cancelling thread.
// Cancellation that comes first is remembered, so a task registering later
// is cancelled at once.
//
//   auto canceller = std::make_shared<Canceller>(context, options);
//   canceller->Register(key, [&] { process.Kill(); });
//   canceller->CancelFiles({RelativePath("src/a.py")});  // from another thread
//
// Lock order: a canceller's mutex before a key's mutex. Callbacks must not
// call back into the same canceller.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/linter_query.h"

namespace torvy::cli::lint {

class LintContext;

// The state of one key: open, or cancelled for good.
class CancelState {
 public:
  bool cancelled() const;

 private:
  friend class Canceller;
  // Marks the state cancelled and runs, then drops, the stored callbacks.
  // Callers hold mutex_.
  void CancelLocked();

  mutable std::mutex mutex_;
  std::vector<std::function<void()>> callbacks_;
  bool cancelled_ = false;
};

class Canceller {
 public:
  // `options` are used unchanged for every CancelFiles.
  Canceller(std::shared_ptr<const LintContext> lint_context,
            const LinterQueryOptions& options);
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Stores `callback` under `key`, or runs it now when the key or the whole
  // request was cancelled already. Running an empty callback throws
  // std::bad_function_call.
  void Register(const LinterQueryResult& key, std::function<void()> callback);
  // The same for the whole request.
  void RegisterForAll(std::function<void()> callback);
  // Cancels every key the lint context gives for `files`, in its order.
  // Query errors propagate before anything is cancelled.
  void CancelFiles(const std::vector<base::RelativePath>& files);
  // Cancels every key and the request's own callbacks; later registrations
  // run at once.
  void CancelAll();

  bool cancelled_all() const { return cancelled_all_.load(); }
  const LinterQueryOptions& query_options() const { return query_options_; }

 private:
  // The key's state, created when missing. Callers hold mutex_.
  std::shared_ptr<CancelState> StateLocked(const LinterQueryResult& key);

  std::mutex mutex_;
  std::atomic<bool> cancelled_all_ = false;
  std::shared_ptr<const LintContext> lint_context_;
  const LinterQueryOptions query_options_;
  absl::flat_hash_map<LinterQueryResult, std::shared_ptr<CancelState>> states_;
  std::vector<std::function<void()>> callbacks_;
};

// The live cancellers of a lint service, so that a request to cancel files
// reaches every running lint request.
class Cancellers {
 public:
  void Add(std::shared_ptr<Canceller> canceller);
  void Remove(const std::shared_ptr<Canceller>& canceller);
  // CancelFiles on every canceller present when called; the set's lock is
  // not held while they run.
  void CancelFiles(const std::vector<base::RelativePath>& files);

 private:
  std::mutex mutex_;
  absl::flat_hash_set<std::shared_ptr<Canceller>> cancellers_;
};

}  // namespace torvy::cli::lint
