/*
 * Gives each key a state that goes from open to cancelled once and runs the stored callbacks at
 * that moment. Register and CancelFiles fetch states under the canceller's mutex and then use them
 * under the state's own, so whichever comes second sees what the first did. CancelAll keeps the
 * canceller's mutex throughout and adds a flag for keys that do not exist yet.
 */
#include "torvy/cli/lint/context/cancellation.h"

#include <utility>

#include "torvy/cli/lint/context/lint_context.h"

namespace torvy::cli::lint {

bool CancelState::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelState::CancelLocked() {
  // Set before any callback runs, so the key stays cancelled even if one throws.
  cancelled_ = true;
  // Moved out first: a throwing callback leaves none of the rest behind to
  // run a second time.
  std::vector<std::function<void()>> callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (const std::function<void()>& callback : callbacks) callback();
}

Canceller::Canceller(std::shared_ptr<const LintContext> lint_context,
                     const LinterQueryOptions& options)
    : lint_context_(std::move(lint_context)), query_options_(options) {}

std::shared_ptr<CancelState> Canceller::StateLocked(
    const LinterQueryResult& key) {
  auto [it, inserted] = states_.try_emplace(key);
  // A new entry holds a null pointer until it is filled here.
  if (inserted) it->second = std::make_shared<CancelState>();
  return it->second;
}

void Canceller::Register(const LinterQueryResult& key,
                         std::function<void()> callback) {
  std::shared_ptr<CancelState> state;
  {
    std::lock_guard lock(mutex_);
    state = StateLocked(key);
  }
  std::lock_guard lock(state->mutex_);
  // The test and the push_back share one lock, so a cancel either finds the callback stored or has
  // already left its mark. The request-wide flag covers a key created after CancelAll walked the
  // states.
  if (state->cancelled_ || cancelled_all_.load()) {
    callback();
  } else {
    state->callbacks_.push_back(std::move(callback));
  }
}

void Canceller::RegisterForAll(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (cancelled_all_.load()) {
    callback();
  } else {
    callbacks_.push_back(std::move(callback));
  }
}

void Canceller::CancelFiles(const std::vector<base::RelativePath>& files) {
  std::vector<std::shared_ptr<CancelState>> states;
  {
    std::lock_guard lock(mutex_);
    for (const LinterQueryResult& key :
         lint_context_->GetLintersFor(files, query_options_)) {
      // Creates a state even for a key nobody registered; that is how an early cancel is
      // remembered.
      states.push_back(StateLocked(key));
    }
  }
  for (const std::shared_ptr<CancelState>& state : states) {
    std::lock_guard lock(state->mutex_);
    state->CancelLocked();
  }
}

void Canceller::CancelAll() {
  std::lock_guard lock(mutex_);
  cancelled_all_.exchange(true);
  for (auto& [key, state] : states_) {
    std::lock_guard state_lock(state->mutex_);
    state->CancelLocked();
  }
  std::vector<std::function<void()>> callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (const std::function<void()>& callback : callbacks) callback();
}

void Cancellers::Add(std::shared_ptr<Canceller> canceller) {
  std::lock_guard lock(mutex_);
  cancellers_.insert(std::move(canceller));
}

void Cancellers::Remove(const std::shared_ptr<Canceller>& canceller) {
  std::lock_guard lock(mutex_);
  cancellers_.erase(canceller);
}

void Cancellers::CancelFiles(const std::vector<base::RelativePath>& files) {
  std::vector<std::shared_ptr<Canceller>> live;
  {
    std::lock_guard lock(mutex_);
    // The copied pointers keep each canceller alive if Remove runs meanwhile.
    live.assign(cancellers_.begin(), cancellers_.end());
  }
  for (const std::shared_ptr<Canceller>& canceller : live) {
    canceller->CancelFiles(files);
  }
}

}  // namespace torvy::cli::lint
