/*
 * Hands batches between threads in first-in, first-out order under one mutex. Closing wakes all
 * waiters, and Pop() still drains what is queued before it returns no value.
 */
#include "torvy/cli/lint/runner.h"

#include <utility>

namespace torvy::cli::lint {

void BatchChannel::Push(Batch batch) {
  {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  }
  cv.notify_all();
}

void BatchChannel::Close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  cv.notify_all();
}

std::optional<Batch> BatchChannel::Pop() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [this] { return !batches.empty() || closed; });
  if (batches.empty()) return std::nullopt;
  Batch batch = std::move(batches.front());
  batches.pop_front();
  return batch;
}

}  // namespace torvy::cli::lint
