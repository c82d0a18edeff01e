// Dependency-ordered tasks on thread pools. A feature adds the tasks of one
// batch to a TaskManager by status key (asking twice for a key yields the same
// task, so shared prerequisites are built once), wires their dependencies,
// and hands the batch to a TaskExecutor, which runs it on worker threads and
// honours limited resources. Progress goes to the manager's status reporter.
//
// Example:
//   TaskManager manager(&reporter);
//   auto fetch = manager.AddTask({.key = {"prepare", "fetch"}},
//                                [] { return Fetch(); });
//   auto unpack = manager.AddTask({.key = {"prepare", "unpack"}},
//                                 [fetch] { Unpack(*Output<Archive>(fetch));
//                                 });
//   fetch->AddDependency(unpack);
//   TaskExecutor executor(4, nullptr);
//   executor.Execute(manager);
//   executor.Wait();
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/status_reporter.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace torvy::base {

class TaskContextBase;
class TaskManager;
template <typename R>
class TaskContextOutput;
namespace detail {
class ExecutorState;
}  // namespace detail

// Limits how many tasks of one kind run at once, across task managers and
// executors. Tasks that find it full wait in order of their `priority`
// (smallest first; equal priorities in the order they queued).
class LimitedResource {
 public:
  // `limit` must be at least 1.
  explicit LimitedResource(uint64_t limit);

  LimitedResource(const LimitedResource&) = delete;
  LimitedResource& operator=(const LimitedResource&) = delete;

  uint64_t limit() const { return limit_; }
  // Tasks holding the resource now.
  uint64_t in_use() const;
  // Tasks that found it full and wait for a slot.
  size_t num_waiting() const;

 private:
  friend class detail::ExecutorState;

  struct Waiter {
    uint64_t priority;
    // Queue order, so equal priorities keep first-come first-served.
    uint64_t sequence;
    std::shared_ptr<TaskContextBase> task;
    // The executor that starts the task once a slot is free.
    std::shared_ptr<detail::ExecutorState> owner;
  };

  const uint64_t limit_;
  uint64_t in_use_ = 0;
  uint64_t next_sequence_ = 0;
  // A heap with the smallest (priority, sequence) on top.
  std::vector<Waiter> waiting_;
  mutable std::mutex mutex_;
};

// What a task builder decides about a task.
struct TaskOptions {
  // Lookup key in the task manager, and status key of the task.
  StatusKey key = {};
  // A torvy.proto.v1.JobType value.
  int32_t type = 0;
  // The body runs even when a prerequisite failed; Cancel does nothing, and a
  // failure spreads no further than this task.
  bool always_run = false;
  // Not read here: tells the lint runner's failure callback to report a
  // failure of this task to the user.
  bool report_failure = false;
  // Display name and paths of the job in the status.
  std::string name = {};
  std::vector<std::string> paths = {};
  // Amount the job adds to the progress totals.
  uint64_t weight = 1;
  // Order among tasks waiting for the same resource; smallest first.
  uint64_t priority = 0;
  // Held while the body runs; may be empty.
  std::shared_ptr<LimitedResource> resource = {};
};

template <typename R>
std::optional<R>& Output(const std::shared_ptr<TaskContextBase>& task);
template <typename R>
R WaitForOutput(const std::shared_ptr<TaskContextBase>& task);

// One task: a body, its options, the tasks that wait for it, and its state.
// Always held by shared pointer.
class TaskContextBase {
 public:
  TaskContextBase(AbstractStatusReporter* reporter, TaskOptions options,
                  std::function<void()> on_cancel);
  virtual ~TaskContextBase();

  TaskContextBase(const TaskContextBase&) = delete;
  TaskContextBase& operator=(const TaskContextBase&) = delete;

  // AddDependency()
  //
  // Makes `other` wait for this task. Adding a pair twice makes `other` wait
  // twice and run once. This task may belong to a batch that runs or ran
  // already (a shared preparation task): once it has finished, `other` does
  // not wait for it, and takes over its failure (or the one that skipped
  // it) as a failed prerequisite would hand it on. Safe while this task
  // runs; `other` must not have been executed yet.
  void AddDependency(const std::shared_ptr<TaskContextBase>& other);

  // Runs the body unless the task was skipped, and marks the task done. Only
  // the executor calls it.
  virtual void Run() = 0;

  // Cancels this task and every task behind it that is not always_run
  // (deepest first): their bodies will not run, on_cancel stops a body that
  // is running, and waiters wake at once. Does nothing on an always_run task.
  // Safe from any thread.
  virtual void Cancel() = 0;

  // Options as given to the manager; the key's job carries the manager's
  // number.
  const TaskOptions& options() const { return options_; }
  // The exception the body threw, or null.
  std::exception_ptr error() const;
  // The failure of a prerequisite that skipped this task, or null; read it
  // once the task is done.
  std::exception_ptr predecessor_error() const { return predecessor_error_; }
  // Cancelled, or skipped because a prerequisite failed.
  bool skipped() const { return skipped_.load(std::memory_order_acquire); }
  // Ran, was skipped or was cancelled.
  bool done() const;
  // Blocks until done().
  void WaitDone() const;

 protected:
  // Reports the start and says whether the body is to run.
  bool BeginRun();
  void SetError(std::exception_ptr error);
  // Reports the end, marks the task done and wakes its waiters.
  void FinishRun();
  void CancelTree();

  // Guards done_ (and, in TaskContextOutput, the stored output).
  mutable std::mutex done_mutex_;
  bool done_ = false;

 private:
  friend class detail::ExecutorState;
  friend class TaskManager;
  template <typename R>
  friend std::optional<R>& Output(const std::shared_ptr<TaskContextBase>& task);

  // Marks this one task cancelled; CancelTree walks the tasks behind it.
  void CancelThis();

  // Not owned; must outlive the run.
  AbstractStatusReporter* reporter_;
  TaskOptions options_;
  // Tasks that wait for this one; emptied when this task finishes.
  std::vector<std::shared_ptr<TaskContextBase>> dependents_;
  // Set when the dependents were released; later ones wait for nothing.
  bool released_ = false;
  // 1 (the share Execute removes) plus one per prerequisite; ready at 0.
  std::atomic<int64_t> num_predecessors_{1};
  std::exception_ptr error_;
  std::atomic<bool> skipped_{false};
  std::exception_ptr predecessor_error_;
  // Stops a running body when the task is cancelled; may be empty.
  std::function<void()> on_cancel_;
  // Guards error_, dependents_ and released_ once the task may run.
  mutable std::mutex error_mutex_;
  mutable std::condition_variable done_cv_;
};

// A task whose body returns R; output is empty until the body returned, and
// stays empty when the task was skipped or cancelled.
template <typename R>
class TaskContextOutput : public TaskContextBase {
 public:
  using TaskContextBase::TaskContextBase;

 protected:
  void StoreOutput(R value) {
    std::lock_guard lock(done_mutex_);
    // A task cancelled while its body ran may already have woken its
    // waiters; they must not see the output appear under them.
    if (!done_) output_.emplace(std::move(value));
  }

 private:
  template <typename T>
  friend std::optional<T>& Output(const std::shared_ptr<TaskContextBase>& task);
  template <typename T>
  friend T WaitForOutput(const std::shared_ptr<TaskContextBase>& task);

  std::optional<R> output_;
};

template <>
class TaskContextOutput<void> : public TaskContextBase {
 public:
  using TaskContextBase::TaskContextBase;
};

template <typename F, typename R>
class TaskContext final : public TaskContextOutput<R> {
 public:
  TaskContext(AbstractStatusReporter* reporter, TaskOptions options, F f,
              std::function<void()> on_cancel)
      : TaskContextOutput<R>(reporter, std::move(options),
                             std::move(on_cancel)),
        f_(std::move(f)) {}

  void Run() override {
    if (this->BeginRun()) {
      try {
        if constexpr (std::is_void_v<R>) {
          (*f_)();
        } else {
          this->StoreOutput((*f_)());
        }
      } catch (...) {
        this->SetError(std::current_exception());
      }
    }
    // Drop what the body captured (often other tasks) as soon as possible.
    f_.reset();
    this->FinishRun();
  }

  void Cancel() override { this->CancelTree(); }

 private:
  std::optional<F> f_;
};

// Output()
//
// The result of a task whose prerequisites have all finished; bodies read
// their prerequisites' results with it. Throws std::bad_cast when the task's
// result type is not R.
template <typename R>
std::optional<R>& Output(const std::shared_ptr<TaskContextBase>& task) {
  const int64_t num_predecessors =
      task->num_predecessors_.load(std::memory_order_acquire);
  PRECONDITION(num_predecessors == 0);
  return dynamic_cast<TaskContextOutput<R>&>(*task).output_;
}

// WaitForOutput()
//
// Waits until the task is done and returns a copy of its result. Rethrows
// the body's exception; throws std::bad_optional_access when the task was
// skipped or cancelled, and std::bad_cast when its result type is not R.
template <typename R>
R WaitForOutput(const std::shared_ptr<TaskContextBase>& task) {
  task->WaitDone();
  if (std::exception_ptr error = task->error()) std::rethrow_exception(error);
  auto& typed = dynamic_cast<TaskContextOutput<R>&>(*task);
  std::lock_guard lock(typed.done_mutex_);
  return typed.output_.value();
}

// The tasks of one batch, found by key. Builders add tasks and wire them from
// one thread; TaskExecutor::Execute then takes the batch and empties the
// manager for the next one.
class TaskManager {
 public:
  // `reporter` is not owned and must outlive every task added here.
  explicit TaskManager(AbstractStatusReporter* reporter);
  ~TaskManager();

  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // AddTask()
  //
  // Returns the task of `options.key`, adding it with body `f` (and
  // `on_cancel`, which stops a running body) if the key is new; for a known
  // key the new body and options are dropped. A new task is announced to the
  // reporter under the key with this manager's number appended to the job.
  template <typename F, typename R = std::invoke_result_t<F&>>
  std::shared_ptr<TaskContextBase> AddTask(
      TaskOptions options, F f, std::function<void()> on_cancel = {}) {
    if (auto it = tasks_by_key_.find(options.key); it != tasks_by_key_.end()) {
      return it->second;
    }
    StatusKey key = options.key;
    options.key.job += suffix_;
    return Add(std::move(key), std::make_shared<TaskContext<F, R>>(
                                   reporter_, std::move(options), std::move(f),
                                   std::move(on_cancel)));
  }

  // Tasks added since the last Execute.
  size_t size() const { return tasks_.size(); }
  // The tasks added since the last Execute, in the order they were added.
  const std::vector<std::shared_ptr<TaskContextBase>>& tasks() const {
    return tasks_;
  }
  // The number appended to the jobs of this manager's status keys, unique
  // among the managers of the process.
  const std::string& suffix() const { return suffix_; }
  // Where this manager's tasks report.
  AbstractStatusReporter* reporter() const { return reporter_; }

 private:
  friend class TaskExecutor;

  std::shared_ptr<TaskContextBase> Add(StatusKey key,
                                       std::shared_ptr<TaskContextBase> task);

  std::vector<std::shared_ptr<TaskContextBase>> tasks_;
  AbstractStatusReporter* reporter_;
  absl::flat_hash_map<StatusKey, std::shared_ptr<TaskContextBase>>
      tasks_by_key_;
  std::string suffix_;
};

// Runs batches of tasks on a pool of worker threads. A task starts once all
// its prerequisites finished; the first dependent a finishing task releases
// continues on the same thread, the others are queued.
class TaskExecutor {
 public:
  using FailureCallback =
      std::function<void(const std::shared_ptr<TaskContextBase>&)>;

  // Runs on a pool of its own with `num_threads` (at least 1) threads.
  // `on_failure` (may be empty) sees every task whose body threw.
  TaskExecutor(size_t num_threads, FailureCallback on_failure);
  // Runs on `pool`, which several executors may share.
  TaskExecutor(std::shared_ptr<boost::asio::thread_pool> pool,
               FailureCallback on_failure);
  // Drops the pool; when it was the last owner, work not started yet is
  // dropped and running bodies finish. Tasks waiting for a resource are
  // abandoned. Call Wait first to run everything.
  ~TaskExecutor();

  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Starts the tasks of `manager` and returns without waiting; the manager is
  // empty afterwards. May be called many times, before Wait.
  void Execute(TaskManager& manager);

  // Blocks until every task started through this executor, and every task
  // those released, has finished. Call once, after the last Execute.
  void Wait();

 private:
  std::shared_ptr<boost::asio::thread_pool> pool_;
  // Shared with queued work, so a task posted by another executor's thread
  // never reaches a destroyed executor.
  std::shared_ptr<detail::ExecutorState> state_;
};

}  // namespace torvy::base
