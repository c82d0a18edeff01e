/*
 * Frees owners one at a time on a background thread that the first Add starts and Stop joins.
 * Callers and Loop share the queue and the stopping flag under one mutex, while the releases and
 * the hook after each run outside it.
 */
#include "torvy/cli/lint/service/session_reaper.h"

#include <dlfcn.h>
#include <malloc.h>

#include <system_error>
#include <utility>

namespace torvy::cli::lint::internal {

void ReturnFreedHeapToSystem() {
  // tcmalloc is preloaded into the daemon, so it is looked up at run time.
  using Release = void (*)();
  static const Release release = reinterpret_cast<Release>(
      ::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (release != nullptr) {
    release();
  } else {
    ::malloc_trim(0);
  }
}

SessionReaper::SessionReaper(std::function<void()> after_each)
    : after_each_(std::move(after_each)) {}

SessionReaper::~SessionReaper() { Stop(); }

void SessionReaper::Add(std::shared_ptr<void> owner) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
        }
      }
      // Not joinable here means the thread failed to start; the owner has not been moved, so it is
      // released below on the caller's thread.
      if (thread_.joinable()) {
        queue_.push_back(std::move(owner));
        lock.unlock();
        wake_.notify_one();
        return;
      }
    }
  }
  owner.reset();
  if (after_each_) after_each_();
}

void SessionReaper::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SessionReaper::Loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Empty after the wait means stopping: with three owners still queued, Stop gets all three
    // freed first.
    if (queue_.empty()) return;
    std::shared_ptr<void> owner = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that a slow destructor cannot hold up Add.
    lock.unlock();
    owner.reset();
    if (after_each_) after_each_();
    lock.lock();
  }
}

}  // namespace torvy::cli::lint::internal
