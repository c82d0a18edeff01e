// Where ended sessions are freed: on a thread of its own, so that the call
// that ends a session answers before a large run's results are freed.
//
//   SessionReaper reaper(ReturnFreedHeapToSystem);
//   reaper.Add(std::move(session));  // freed soon, in order
//   reaper.Stop();                    // everything added is freed
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace torvy::cli::lint::internal {

// Hands the pages of freed memory back to the system: the allocator would
// keep them, and a daemon serving check after check would grow with each.
void ReturnFreedHeapToSystem();

class SessionReaper {
 public:
  // `after_each` runs on the reaper's thread after each release.
  explicit SessionReaper(
      std::function<void()> after_each = ReturnFreedHeapToSystem);
  ~SessionReaper();
  SessionReaper(const SessionReaper&) = delete;
  SessionReaper& operator=(const SessionReaper&) = delete;

  // Releases `owner` on the reaper's thread; here, at once, when that
  // thread cannot start or the reaper has stopped.
  void Add(std::shared_ptr<void> owner);
  // Releases what is queued and joins the thread. Later calls do nothing.
  void Stop();

 private:
  void Loop();

  std::function<void()> after_each_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<void>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace torvy::cli::lint::internal
