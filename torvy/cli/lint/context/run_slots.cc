/*
 * Counts the running processes under one mutex and makes callers block on a condition variable
 * until the count is below the number of processors. Enter() raises the count and returns a Slot,
 * and destroying or overwriting that Slot lowers it once through Release(), which wakes the
 * waiters. A Slot points back at its RunSlots, so the RunSlots has to outlive it.
 */
#include "torvy/cli/lint/context/run_slots.h"

#include <memory>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execute.h"

namespace torvy::cli::lint {

RunSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

RunSlots::Slot& RunSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back before the other one is taken over, or it would stay
    // counted for good.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

RunSlots::Slot::~Slot() { Release(); }

void RunSlots::Slot::Release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->running_;
  }
  owner_->cv_.notify_all();
  owner_ = nullptr;
}

RunSlots::RunSlots(size_t processors) : processors_(processors) {
  PRECONDITION(processors >= 1);
}

RunSlots::Slot RunSlots::Enter(base::ProcessCancellationHandler* handler) {
  // A cancellation ends the wait: the callback the handler calls wakes it,
  // and the cancellation is left pending for the run's own Execute().
  auto cancelled = std::make_shared<bool>(false);
  bool installed = false;
  if (handler != nullptr) {
    std::lock_guard lock(handler->mutex);
    if (handler->cancel_pending) {
      *cancelled = true;
    } else if (!handler->kill_callback) {
      handler->kill_callback = [this, cancelled] {
        {
          std::lock_guard inner(mutex_);
          *cancelled = true;
        }
        cv_.notify_all();
      };
      installed = true;
    }
  }
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return *cancelled || running_ < processors_; });
    // A cancelled run is counted too, even past the limit: with the only processor taken, running_
    // goes from 1 to 2, and releasing the Slot evens it out.
    ++running_;
  }
  if (installed) {
    // The handler's lock before this one's, as Cancel() takes them.
    std::lock_guard lock(handler->mutex);
    handler->kill_callback = nullptr;
    std::lock_guard inner(mutex_);
    if (*cancelled) handler->cancel_pending = true;
  }
  return Slot(this);
}

size_t RunSlots::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace torvy::cli::lint
