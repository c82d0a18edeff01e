// The daemon's action runner: one loop thread that sleeps until the earliest
// queued scheduled run is due, queues that action's next run and executes
// it; the actions service hands it file-triggered runs too. One run list
// executes at a time.
//
//   Runner runner(app, keep_alive, notifications);
//   runner.OnChanged();                    // the actions section changed
//   runner.RunActions({run_a, run_b});     // file-triggered runs, now
#pragma once

#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/actions/action_registry.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace torvy::cli::context {
class AppContext;
class TorvyContext;
}  // namespace torvy::cli::context

namespace torvy::cli::actions {

class ActionRunContext;
class DagBuilder;
class NotificationManager;
struct ActionLogger;

// Wall-clock microseconds since the Unix epoch.
using Micros = int64_t;

// The wall clock and the loop's wait; tests give one they advance by hand.
class RunnerClock {
 public:
  virtual ~RunnerClock() = default;
  virtual Micros Now() = 0;
  // Waits on `cv`, with `lock` held on entry and exit, until `stop()` holds
  // or Now() reaches `wake`. May return early; the caller looks again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock,
                         std::condition_variable& cv, Micros wake,
                         const std::function<bool()>& stop) = 0;
};

// The system clock.
std::shared_ptr<RunnerClock> SystemRunnerClock();

// FirstDue()
//
// When a scheduled action first runs once scheduled at `now` (`fresh_now`
// is a later reading of the clock): now + delay for an interval, the next
// cron time after now (after fresh_now when that one is already past) for
// cron. Nothing for a cron expression without a next time. Saturates
// instead of overflowing.
std::optional<Micros> FirstDue(const ScheduleSpec& schedule, Micros now,
                               Micros fresh_now);

// NextDue()
//
// The run after one due at `due`, at `now`: due + interval, or now when that
// is past; the next cron time after due, or after now when that is past.
std::optional<Micros> NextDue(const ScheduleSpec& schedule, Micros due,
                              Micros now);

// One pending run.
struct QueuedAction {
  // The queued Action's name; at most one item per name.
  std::string name;
  std::function<void()> work;
  Micros due = 0;
};

// The pending runs, earliest due first.
class ActionQueue {
 public:
  // Push()
  //
  // Queues `item` unless an item of its name is queued; returns whether it
  // was queued.
  bool Push(QueuedAction item);
  // The earliest due time, if any.
  std::optional<Micros> TopDue() const;
  // Removes and returns the earliest item when it is due at `now`.
  std::optional<QueuedAction> PopDue(Micros now);
  // Drops every item.
  void Clear();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  // A min-heap on `due`.
  std::vector<QueuedAction> heap_;
  absl::flat_hash_set<std::string> names_;
};

// Executes a list of runs; the default builds their task graphs and runs
// them on the runner's workers.
using RunExecutor = std::function<void(const std::vector<ActionRunContext>&)>;

struct RunnerOptions {
  // Null: the system clock.
  std::shared_ptr<RunnerClock> clock;
  // Empty: the task graphs of the runs.
  RunExecutor executor;
};

// A mutex that hands itself over in the order it was asked for, so that
// back-to-back scheduled runs cannot starve file-triggered ones.
class FairMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

class Runner {
 public:
  // Starts the loop thread. `app` must outlive the runner; `keep_alive`
  // marks the daemon active.
  Runner(context::AppContext& app, std::function<void()> keep_alive,
         std::shared_ptr<NotificationManager> notifications,
         RunnerOptions options = {});
  // Stops the loop after the run in progress, if any, and joins it.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ScheduleActions()
  //
  // Queues the first run of every scheduled action of the current registry
  // on `queue`.
  void ScheduleActions(const std::shared_ptr<ActionQueue>& queue);

  // AddToQueue()
  //
  // Queues a run of `run`'s action at `due`, unless one is queued.
  void AddToQueue(const std::shared_ptr<ActionQueue>& queue,
                  const ActionRunContext& run, Micros due);

  // RunActions()
  //
  // Runs `runs` now and returns when all have finished. Failures of the
  // runs are logged, never thrown.
  void RunActions(const std::vector<ActionRunContext>& runs);

  // OnChanged()
  //
  // The actions section changed: takes the repository context anew and
  // replaces the queue by one holding the first runs of its schedules.
  void OnChanged();

  // Marks the daemon active.
  void KeepAlive() const;

  context::AppContext& app() const { return app_; }
  // The repository context the runner schedules from.
  std::shared_ptr<context::TorvyContext> torvy_context() const;
  // The current queue; the loop's between passes.
  std::shared_ptr<ActionQueue> queue() const;

 private:
  void ActionLoop();
  // One pass of the loop; false when stopping.
  bool LoopPass();
  void ExecuteRuns(const std::vector<ActionRunContext>& runs);
  // Queues the run of `action` at `due`; nothing for a missing due time.
  void QueueScheduled(const std::shared_ptr<ActionQueue>& queue,
                      const Action& action, std::optional<Micros> due);

  context::AppContext& app_;
  std::function<void()> keep_alive_;
  std::shared_ptr<RunnerClock> clock_;
  RunExecutor executor_;
  std::unique_ptr<DagBuilder> dag_builder_;
  std::shared_ptr<ActionLogger> logger_;
  std::shared_ptr<boost::asio::thread_pool> workers_;
  // Guards torvy_context_ and queue_, which OnChanged swaps while the loop
  // runs; the loop copies both pointers for each pass.
  mutable std::mutex swap_mutex_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  std::shared_ptr<ActionQueue> queue_;
  bool stop_ = false;  // guarded by wait_lock_
  std::mutex wait_lock_;
  std::condition_variable wake_;
  // Held while runs are scheduled and while runs execute.
  FairMutex run_lock_;
  std::thread loop_;
};

}  // namespace torvy::cli::actions
