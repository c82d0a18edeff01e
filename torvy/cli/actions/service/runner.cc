/*
 * Runs scheduled actions at their due times from one loop thread. On start the loop queues a first
 * run per schedule; a pass then sleeps until the earliest due time, pops that item, queues its
 * successor and executes it through RunActions. RunActions and ScheduleActions take the same
 * first-come lock, so a rebuild of the schedule waits for a run in progress. OnChanged swaps in a
 * new context and queue under a separate lock, and the loop picks them up once its current wait
 * ends.
 */
#include "torvy/cli/actions/service/runner.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/log.h"

namespace torvy::cli::actions {
namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr Micros kMicrosPerMilli = 1'000;
// The loop looks at an empty queue again after this long.
constexpr Micros kIdleWake = kMicrosPerSecond;
// A single wait of the system clock never lasts longer, so that a far-off
// due time never reaches the clock's limits.
constexpr std::chrono::minutes kLongestWait{10};
constexpr size_t kWorkerThreads = 16;

// A sum can overflow when both operands have the same sign, so the sign of b alone tells which
// limit was crossed.
Micros SaturatingAdd(Micros a, Micros b) {
  Micros sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<Micros>::max()
                 : std::numeric_limits<Micros>::min();
  }
  return sum;
}

Micros MillisToMicros(int64_t millis) {
  Micros micros = 0;
  if (__builtin_mul_overflow(millis, kMicrosPerMilli, &micros)) {
    return millis > 0 ? std::numeric_limits<Micros>::max()
                      : std::numeric_limits<Micros>::min();
  }
  return micros;
}

std::optional<Micros> CronAfter(const base::CronExpression& cron,
                                Micros after) {
  // The tick of system_clock differs between standard libraries, hence the explicit casts here and
  // on the way back to microseconds.
  const std::chrono::system_clock::time_point point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(after))};
  const std::optional<std::chrono::system_clock::time_point> next =
      cron.Next(point);
  if (!next) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(
             next->time_since_epoch())
      .count();
}

// The standard heap algorithms keep the largest element in front; comparing the other way round
// puts the earliest due time there. Items with equal due times come out in no fixed order.
bool HeapLater(const QueuedAction& a, const QueuedAction& b) {
  return a.due > b.due;
}

class SystemClock final : public RunnerClock {
 public:
  Micros Now() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, Micros wake,
                 const std::function<bool()>& stop) override {
    const Micros now = Now();
    if (wake <= now) return;
    // A wake time beyond the cap makes this return early; LoopPass then reads the clock and waits
    // again.
    const auto wait = std::min<std::chrono::microseconds>(
        std::chrono::microseconds(wake - now), kLongestWait);
    cv.wait_for(lock, wait, stop);
  }
};

std::string DueText(Micros due) {
  return FormatUtcTime(due / kMicrosPerSecond, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

std::shared_ptr<RunnerClock> SystemRunnerClock() {
  return std::make_shared<SystemClock>();
}

std::optional<Micros> FirstDue(const ScheduleSpec& schedule, Micros now,
                               Micros fresh_now) {
  if (std::holds_alternative<int64_t>(schedule.when)) {
    // The interval plays no part yet: an hourly schedule with a ten-minute delay, set up at 12:00,
    // is first due at 12:10 and next at 13:10.
    return SaturatingAdd(now, MillisToMicros(schedule.delay_ms));
  }
  const auto& cron = std::get<base::CronExpression>(schedule.when);
  std::optional<Micros> next = CronAfter(cron, now);
  // With a run every ten minutes, now at 11:59:59 and fresh_now at 12:00:01, the 12:00 match has
  // just passed and the result is 12:10. A match equal to fresh_now is kept and is due at once.
  if (next && *next < fresh_now) next = CronAfter(cron, fresh_now);
  return next;
}

std::optional<Micros> NextDue(const ScheduleSpec& schedule, Micros due,
                              Micros now) {
  if (const int64_t* interval = std::get_if<int64_t>(&schedule.when)) {
    // Counting from the due time keeps late starts from adding up: an hourly run due at 12:00 but
    // taken at 12:03 is next due at 13:00. If it is taken at 15:30 instead, the missed hours
    // collapse into one run due at 15:30, and later runs count from there.
    const Micros next = SaturatingAdd(due, MillisToMicros(*interval));
    return next < now ? now : next;
  }
  const auto& cron = std::get<base::CronExpression>(schedule.when);
  std::optional<Micros> next = CronAfter(cron, due);
  if (next && *next < now) next = CronAfter(cron, now);
  return next;
}

// Tickets are drawn under mutex_, so they follow the order of the calls. The lock is not
// recursive: a thread that holds it and locks again waits for a turn that cannot come.
void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // The waiters share one condition variable and just one holds the ticket now served, so all must
  // wake to check; notify_one could wake the wrong one.
  turn_.notify_all();
}

bool ActionQueue::Push(QueuedAction item) {
  std::lock_guard lock(mutex_);
  // The name set is the duplicate check and takes its copy before the item is moved. A refused
  // item leaves the queued one and its due time as they were.
  if (!names_.insert(item.name).second) return false;
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), HeapLater);
  return true;
}

std::optional<Micros> ActionQueue::TopDue() const {
  std::lock_guard lock(mutex_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

std::optional<QueuedAction> ActionQueue::PopDue(Micros now) {
  std::lock_guard lock(mutex_);
  if (heap_.empty() || heap_.front().due > now) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), HeapLater);
  QueuedAction item = std::move(heap_.back());
  heap_.pop_back();
  // Freeing the name here lets LoopPass queue the next run of the same action before this one
  // executes.
  names_.erase(item.name);
  return item;
}

void ActionQueue::Clear() {
  std::lock_guard lock(mutex_);
  // Both containers must empty together; a name left behind would make Push refuse that action
  // from then on.
  names_.clear();
  heap_.clear();
}

size_t ActionQueue::size() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

Runner::Runner(context::AppContext& app, std::function<void()> keep_alive,
               std::shared_ptr<NotificationManager> notifications,
               RunnerOptions options)
    : app_(app),
      keep_alive_(std::move(keep_alive)),
      clock_(options.clock ? std::move(options.clock) : SystemRunnerClock()),
      executor_(std::move(options.executor)),
      dag_builder_(std::make_unique<DagBuilder>(
          app,
          [](context::AppContext&, int, char**) -> int {
            throw std::runtime_error(
                "This should never happen, due to "
                "run_torvy_in_subprocess=false here.");
          })),
      logger_(std::make_shared<ActionLogger>(
          ActionLogger{app, std::move(notifications)})),
      workers_(std::make_shared<boost::asio::thread_pool>(kWorkerThreads)),
      torvy_context_(app.TryGetTorvyContext()),
      queue_(std::make_shared<ActionQueue>()) {
  // Started in the body, when every member the loop uses has been constructed.
  loop_ = std::thread([this] { ActionLoop(); });
  CLI_LOG(info, "Created Action Runner");
}

Runner::~Runner() {
  {
    // Under the wait lock, so a loop about to wait cannot miss it.
    std::lock_guard lock(wait_lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // The loop may be inside ExecuteRuns, waiting for tasks on the pool, so it is joined before the
  // pool. This blocks for as long as the current run takes.
  loop_.join();
  workers_->join();
}

std::shared_ptr<context::TorvyContext> Runner::torvy_context() const {
  // The returned pointer is a copy, so the context stays alive for the caller even if OnChanged
  // replaces it meanwhile.
  std::lock_guard lock(swap_mutex_);
  return torvy_context_;
}

std::shared_ptr<ActionQueue> Runner::queue() const {
  std::lock_guard lock(swap_mutex_);
  return queue_;
}

void Runner::KeepAlive() const {
  if (keep_alive_) keep_alive_();
}

void Runner::AddToQueue(const std::shared_ptr<ActionQueue>& queue,
                        const ActionRunContext& run, Micros due) {
  // The result of Push is dropped on purpose of uniqueness: an action already queued keeps its
  // earlier entry. The work captures this, so an item must not be executed after the runner is
  // gone.
  queue->Push(QueuedAction{
      .name = run.action().name,
      .work = [this, run] { RunActions({run}); },
      .due = due,
  });
}

void Runner::QueueScheduled(const std::shared_ptr<ActionQueue>& queue,
                            const Action& action, std::optional<Micros> due) {
  if (!due) {
    // Requeueing would spin: it waits for the next configuration change.
    CLI_LOG(warn, "Schedule of {} has no next time; not scheduling it",
            action.name);
    return;
  }
  AddToQueue(queue, ActionRunContext(app_, action, {}, RunOptions{}), *due);
}

void Runner::ScheduleActions(const std::shared_ptr<ActionQueue>& queue) {
  // Waits for a run in progress, so OnChanged can block for that long. It must not be called from
  // within a run, which already holds this lock.
  std::lock_guard run(run_lock_);
  const std::shared_ptr<context::TorvyContext> torvy = torvy_context();
  for (const auto& [position, scheduled] :
       torvy->definitions().actions.schedules()) {
    const Action action = scheduled;
    // Caught per action, so one that cannot be set up is logged and the rest are still queued.
    try {
      const Micros now = clock_->Now();
      const auto& schedule = std::get<ScheduleSpec>(action.trigger);
      QueueScheduled(queue, action, FirstDue(schedule, now, clock_->Now()));
    } catch (const std::exception& e) {
      CLI_LOG(err, "Could not schedule {}: {}", action.name, e.what());
    }
  }
}

void Runner::RunActions(const std::vector<ActionRunContext>& runs) {
  // The loop and the callers with file-triggered runs queue up here. Everything thrown below is
  // caught, so the lock is released normally and the loop goes on.
  std::lock_guard run(run_lock_);
  try {
    if (executor_) {
      executor_(runs);
    } else {
      ExecuteRuns(runs);
    }
  } catch (const std::exception& e) {
    CLI_LOG(err, "Action run failed: {}", e.what());
  } catch (...) {
    CLI_LOG(err, "Action run failed with an unknown exception");
  }
}

void Runner::ExecuteRuns(const std::vector<ActionRunContext>& runs) {
  base::NullStatusReporter reporter;
  base::TaskManager manager(&reporter);
  std::vector<std::shared_ptr<base::TaskContextBase>> finals;
  for (const ActionRunContext& run : runs) {
    finals.push_back(dag_builder_->BuildDag(run, manager, logger_, std::nullopt,
                                            std::nullopt));
  }
  base::TaskExecutor executor(
      workers_, [](const std::shared_ptr<base::TaskContextBase>& task) {
        try {
          // An exception_ptr carries no readable text, so it is rethrown to reach what().
          if (std::exception_ptr error = task->error()) {
            std::rethrow_exception(error);
          }
        } catch (const std::exception& e) {
          CLI_LOG(err, "Action task {} failed: {}", task->options().name,
                  e.what());
        }
      });
  executor.Execute(manager);
  // The manager and the reporter are locals that the tasks depend on, so the function must not
  // return before the tasks are done.
  executor.Wait();
}

void Runner::OnChanged() {
  CLI_LOG(info, "Config file changed, rebuilding DAG");
  std::shared_ptr<context::TorvyContext> torvy = app_.TryGetTorvyContext();
  auto fresh = std::make_shared<ActionQueue>();
  std::shared_ptr<ActionQueue> old;
  {
    std::lock_guard lock(swap_mutex_);
    torvy_context_ = std::move(torvy);
    old = std::exchange(queue_, fresh);
  }
  // A pass that already copied the old queue finds it empty. The loop is not woken: if it sleeps
  // until 13:00 and the new queue has a run due at 12:05, that run starts at 13:00.
  old->Clear();
  ScheduleActions(fresh);
}

void Runner::ActionLoop() {
  CLI_LOG(info, "Commenced Action Loop");
  try {
    // An exception leaving a thread's function ends the process, hence the handlers here and
    // around each pass.
    ScheduleActions(queue());
  } catch (const std::exception& e) {
    CLI_LOG(err, "Could not schedule actions: {}", e.what());
  }
  while (true) {
    try {
      if (!LoopPass()) return;
    } catch (const std::exception& e) {
      CLI_LOG(err, "Action loop: {}", e.what());
    } catch (...) {
      CLI_LOG(err, "Action loop: unknown exception");
    }
  }
}

bool Runner::LoopPass() {
  const std::shared_ptr<ActionQueue> queue = this->queue();
  const Micros wake =
      queue->TopDue().value_or(SaturatingAdd(clock_->Now(), kIdleWake));
  {
    std::unique_lock lock(wait_lock_);
    // WaitUntil may return before the wake time, so the clock decides when the wait is over.
    while (!stop_ && clock_->Now() < wake) {
      clock_->WaitUntil(lock, wake_, wake, [this] { return stop_; });
    }
    if (stop_) return false;
  }
  // The queue may have been replaced during the wait: take the current one.
  const std::shared_ptr<ActionQueue> current = this->queue();
  std::optional<QueuedAction> item = current->PopDue(clock_->Now());
  if (!item) return true;

  const std::shared_ptr<context::TorvyContext> torvy = torvy_context();
  if (std::optional<Action> action =
          torvy->definitions().actions.TryGetAction(item->name)) {
    if (const auto* schedule = std::get_if<ScheduleSpec>(&action->trigger)) {
      // Queued before the work starts, so the successor's due time does not depend on how long the
      // run takes. An action that has left the registry gets no successor.
      QueueScheduled(current, *action,
                     NextDue(*schedule, item->due, clock_->Now()));
    }
  }
  CLI_LOG(debug, "Posting item {} to execute at {}", item->name,
          DueText(item->due));
  CLI_LOG(info, "Executing action {}", item->name);
  // Blocks this thread until the run is finished; a schedule that falls due meanwhile is taken
  // late, in a following pass.
  item->work();
  return true;
}

}  // namespace torvy::cli::actions
