#include "torvy/base/task_manager/task_manager.h"

#include <absl/container/flat_hash_set.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <tuple>

#include "torvy/proto/v1/status.pb.h"

namespace torvy::base {
namespace {

std::string NextManagerSuffix() {
  // A counter rather than the manager's address: a new manager may reuse the
  // address of one whose tasks still report.
  static std::atomic<uint64_t> next{1};
  return std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

namespace detail {

// The executor's shared state. Queued work holds it, so an executor may go
// away while another executor's thread still hands it a task.
class ExecutorState : public std::enable_shared_from_this<ExecutorState> {
 public:
  ExecutorState(boost::asio::thread_pool* pool,
                TaskExecutor::FailureCallback on_failure)
      : on_failure_(std::move(on_failure)), pool_(pool) {}

  // Releases a batch; nothing runs on the calling thread.
  void Start(std::vector<std::shared_ptr<TaskContextBase>>& tasks) {
    std::ignore = Release(tasks, /*allow_inline=*/false);
  }

  void Wait() {
    Finished();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

  // The executor is going away: tasks handed over from a resource are
  // dropped from now on, as its pool may be gone.
  void Detach() {
    std::lock_guard lock(post_mutex_);
    attached_ = false;
  }

  // Posts a task that waited for a resource; false once detached.
  bool PostWaiter(std::shared_ptr<TaskContextBase> task) {
    std::lock_guard lock(post_mutex_);
    if (!attached_) return false;
    Post(std::move(task));
    return true;
  }

 private:
  // Heap order of a resource's waiters: smallest priority on top, then the
  // earliest queued.
  static bool WaitsLonger(const LimitedResource::Waiter& a,
                          const LimitedResource::Waiter& b) {
    return std::tie(a.priority, a.sequence) > std::tie(b.priority, b.sequence);
  }

  // Runs `task` and then, on this thread, the first dependent each finished
  // task releases. A loop, not recursion: chains may be very long.
  void RunChain(std::shared_ptr<TaskContextBase> task) {
    while (task != nullptr) {
      std::shared_ptr<TaskContextBase> next;
      try {
        if (!RunHoldingResource(task)) return;  // queued; still outstanding
        next = AfterRun(task);
      } catch (const std::exception& e) {
        // Nothing may escape into the pool's thread, which would end the
        // process.
        SPDLOG_ERROR("Exception caught when running task {}: {}",
                     task->options().key.job, e.what());
      } catch (...) {
        SPDLOG_ERROR("Exception caught when running task {}",
                     task->options().key.job);
      }
      Finished();
      task = std::move(next);
    }
  }

  // Runs the task holding its resource, if any; false when the resource was
  // full and the task now waits in it.
  bool RunHoldingResource(const std::shared_ptr<TaskContextBase>& task) {
    LimitedResource* resource = task->options_.resource.get();
    if (resource == nullptr) {
      task->Run();
      return true;
    }
    {
      std::lock_guard lock(resource->mutex_);
      if (resource->in_use_ >= resource->limit_) {
        resource->waiting_.push_back({task->options_.priority,
                                      resource->next_sequence_++, task,
                                      shared_from_this()});
        std::push_heap(resource->waiting_.begin(), resource->waiting_.end(),
                       WaitsLonger);
        return false;
      }
      ++resource->in_use_;
    }
    task->Run();  // catches the body's exceptions
    ReleaseResource(*resource);
    return true;
  }

  // Hands free slots to the waiters with the smallest priority. A waiter
  // takes the slot again when it runs, and queues again if another task was
  // faster.
  static void ReleaseResource(LimitedResource& resource) {
    std::lock_guard lock(resource.mutex_);
    --resource.in_use_;
    uint64_t count = resource.in_use_;
    while (count < resource.limit_ && !resource.waiting_.empty()) {
      std::pop_heap(resource.waiting_.begin(), resource.waiting_.end(),
                    WaitsLonger);
      LimitedResource::Waiter waiter = std::move(resource.waiting_.back());
      resource.waiting_.pop_back();
      if (waiter.owner->PostWaiter(std::move(waiter.task))) ++count;
    }
  }

  // Reports a failure, spreads it and releases the dependents; returns the
  // dependent to run next on this thread, if any.
  std::shared_ptr<TaskContextBase> AfterRun(
      const std::shared_ptr<TaskContextBase>& task) {
    std::vector<std::shared_ptr<TaskContextBase>> dependents;
    std::exception_ptr error;
    {
      // A concurrent Cancel may be reading the list.
      std::lock_guard lock(task->error_mutex_);
      dependents.swap(task->dependents_);
      task->released_ = true;
      error = task->error_;
    }
    if (error != nullptr) {
      if (on_failure_) {
        try {
          on_failure_(task);
        } catch (const std::exception& e) {
          SPDLOG_ERROR("Failure callback of task {} threw: {}",
                       task->options().key.job, e.what());
        }
      }
      SpreadFailure(dependents, error);
    }
    return Release(dependents, /*allow_inline=*/true);
  }

  // Skips every task behind `dependents` that is reached without passing an
  // always_run task. Those tasks have not run yet (each still waits for the
  // failed one), so their dependents lists are stable.
 public:
  static void SpreadFailure(
      const std::vector<std::shared_ptr<TaskContextBase>>& dependents,
      const std::exception_ptr& error) {
    std::vector<TaskContextBase*> stack;
    for (const auto& dependent : dependents) stack.push_back(dependent.get());
    while (!stack.empty()) {
      TaskContextBase* task = stack.back();
      stack.pop_back();
      if (task->options_.always_run) continue;
      if (task->skipped_.exchange(true, std::memory_order_acq_rel)) continue;
      task->predecessor_error_ = error;
      for (const auto& next : task->dependents_) stack.push_back(next.get());
    }
  }

 private:
  // Removes one prerequisite share from each task; those that become ready
  // are counted and queued, except the first when it may run inline.
  std::shared_ptr<TaskContextBase> Release(
      std::vector<std::shared_ptr<TaskContextBase>>& tasks, bool allow_inline) {
    std::shared_ptr<TaskContextBase> held;
    for (auto& task : tasks) {
      if (task->num_predecessors_.fetch_sub(1, std::memory_order_acq_rel) !=
          1) {
        continue;
      }
      outstanding_.fetch_add(1, std::memory_order_relaxed);
      if (allow_inline && held == nullptr) {
        held = std::move(task);
      } else {
        Post(std::move(task));
      }
    }
    tasks.clear();
    return held;
  }

  void Post(std::shared_ptr<TaskContextBase> task) {
    boost::asio::post(
        *pool_, [self = shared_from_this(), task = std::move(task)]() mutable {
          self->RunChain(std::move(task));
        });
  }

  void Finished() {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      done_ = true;
      cv_.notify_all();
    }
  }

  const TaskExecutor::FailureCallback on_failure_;
  // 1 for the owner until Wait, plus the tasks ready and not finished.
  std::atomic<int64_t> outstanding_{1};
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Valid whenever this state's own work runs: the pool joins its threads
  // before it goes. Other threads go through PostWaiter.
  boost::asio::thread_pool* const pool_;
  std::mutex post_mutex_;
  bool attached_ = true;
};

}  // namespace detail

LimitedResource::LimitedResource(uint64_t limit) : limit_(limit) {
  PRECONDITION(limit >= 1);
}

uint64_t LimitedResource::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

size_t LimitedResource::num_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

TaskContextBase::TaskContextBase(AbstractStatusReporter* reporter,
                                 TaskOptions options,
                                 std::function<void()> on_cancel)
    : reporter_(reporter),
      options_(std::move(options)),
      on_cancel_(std::move(on_cancel)) {}

TaskContextBase::~TaskContextBase() = default;

void TaskContextBase::AddDependency(
    const std::shared_ptr<TaskContextBase>& other) {
  PRECONDITION(other.get() != this);
  std::exception_ptr failure;
  {
    std::lock_guard lock(error_mutex_);
    if (!released_) {
      other->num_predecessors_.fetch_add(1, std::memory_order_relaxed);
      dependents_.push_back(other);
      return;
    }
    failure = error_ != nullptr ? error_ : predecessor_error_;
  }
  // Nothing will release `other` any more: counting this edge would leave
  // it waiting for ever.
  if (failure != nullptr)
    detail::ExecutorState::SpreadFailure({other}, failure);
}

std::exception_ptr TaskContextBase::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

bool TaskContextBase::done() const {
  std::lock_guard lock(done_mutex_);
  return done_;
}

void TaskContextBase::WaitDone() const {
  std::unique_lock lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

bool TaskContextBase::BeginRun() {
  if (!options_.always_run && (predecessor_error_ != nullptr ||
                               skipped_.load(std::memory_order_acquire))) {
    return false;
  }
  try {
    reporter_->SetStatus(options_.key, proto::v1::STATUS_RUNNING);
  } catch (const std::exception& e) {
    // Progress is secondary; the task still runs.
    SPDLOG_WARN("Cannot report task {} as running: {}", options_.key.job,
                e.what());
  }
  return true;
}

void TaskContextBase::SetError(std::exception_ptr error) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}

void TaskContextBase::FinishRun() {
  try {
    reporter_->SetStatus(options_.key, proto::v1::STATUS_DONE);
  } catch (const std::exception& e) {
    // Waiters must wake whatever the reporter does.
    SPDLOG_WARN("Cannot report task {} as done: {}", options_.key.job,
                e.what());
  }
  {
    std::lock_guard lock(done_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void TaskContextBase::CancelTree() {
  if (options_.always_run) return;
  // Depth first, each task once, deepest first: by the time a task is
  // cancelled (and on_cancel stops its body) everything behind it is
  // skipped already. Snapshots of the dependents lists keep the tasks alive
  // and cannot clash with the executor emptying them.
  struct Frame {
    TaskContextBase* task;
    std::vector<std::shared_ptr<TaskContextBase>> dependents;
    size_t next = 0;
  };
  auto snapshot = [](TaskContextBase* task) {
    std::lock_guard lock(task->error_mutex_);
    return task->dependents_;
  };
  absl::flat_hash_set<TaskContextBase*> seen = {this};
  std::vector<Frame> stack;
  stack.push_back({this, snapshot(this)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.dependents.size()) {
      TaskContextBase* next = frame.dependents[frame.next++].get();
      if (next->options_.always_run || !seen.insert(next).second) continue;
      stack.push_back({next, snapshot(next)});  // invalidates `frame`
      continue;
    }
    frame.task->CancelThis();
    stack.pop_back();
  }
}

void TaskContextBase::CancelThis() {
  if (skipped_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(done_mutex_);
  if (done_) return;
  if (on_cancel_) on_cancel_();
  done_ = true;
  done_cv_.notify_all();
}

TaskManager::TaskManager(AbstractStatusReporter* reporter)
    : reporter_(reporter), suffix_(NextManagerSuffix()) {}

TaskManager::~TaskManager() {
  // Tasks that were never executed never empty their dependents lists;
  // bodies that capture their prerequisites would keep such a batch alive
  // in a reference cycle.
  for (const auto& task : tasks_) {
    std::lock_guard lock(task->error_mutex_);
    task->dependents_.clear();
  }
}

std::shared_ptr<TaskContextBase> TaskManager::Add(
    StatusKey key, std::shared_ptr<TaskContextBase> task) {
  const TaskOptions& options = task->options();
  reporter_->AddJob(static_cast<proto::v1::JobType>(options.type), options.key,
                    options.name, options.paths, options.weight);
  tasks_.push_back(task);
  tasks_by_key_.emplace(std::move(key), task);
  return task;
}

TaskExecutor::TaskExecutor(size_t num_threads, FailureCallback on_failure)
    : TaskExecutor(
          [num_threads] {
            PRECONDITION(num_threads >= 1);
            return std::make_shared<boost::asio::thread_pool>(num_threads);
          }(),
          std::move(on_failure)) {}

TaskExecutor::TaskExecutor(std::shared_ptr<boost::asio::thread_pool> pool,
                           FailureCallback on_failure)
    : pool_(std::move(pool)),
      state_(std::make_shared<detail::ExecutorState>(pool_.get(),
                                                     std::move(on_failure))) {
  PRECONDITION(pool_ != nullptr);
}

TaskExecutor::~TaskExecutor() {
  state_->Detach();
  pool_.reset();
}

void TaskExecutor::Execute(TaskManager& manager) {
  try {
    state_->Start(manager.tasks_);
  } catch (const std::exception& e) {
    SPDLOG_INFO("Exception caught when executing tasks: {}", e.what());
  }
  manager.tasks_.clear();
  manager.tasks_by_key_.clear();
}

void TaskExecutor::Wait() { state_->Wait(); }

}  // namespace torvy::base
