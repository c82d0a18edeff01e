/*
 * Drives TaskManager and TaskExecutor through real thread pools and checks order, outputs,
 * failures, cancellation, shared resources and status reports. A test adds tasks to a manager,
 * links them with `prerequisite->AddDependency(dependent)`, hands the batch to an executor with
 * Execute, and calls Wait before it reads what the bodies wrote. Bodies capture test locals by
 * reference, so that Wait also has to come before those locals go out of scope. Where timing
 * matters, a Gate holds a body at a known point, or WaitUntil polls a resource's counters, so that
 * the interleaving is forced rather than hoped for.
 */
#include "torvy/base/task_manager/task_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::base {
namespace {

using proto::v1::STATUS_DONE;
using proto::v1::STATUS_NOT_STARTED;
using proto::v1::STATUS_RUNNING;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Records every status a job goes through, in order.
class RecordingReporter : public AbstractStatusReporter {
 public:
  void SetStatus(const StatusKey& key, proto::v1::Status status) override {
    // Worker threads report statuses while the test thread reads them, so each access to the map
    // takes the mutex.
    std::lock_guard lock(mutex_);
    // Entries are keyed by job alone, without the group, so jobs recorded by one reporter need
    // distinct job names. The manager's suffix in the name keeps equal jobs of different managers
    // apart.
    history_[key.job].push_back(status);
  }
  void SetJobName(const StatusKey&, std::string) override {}
  void AddJob(proto::v1::JobType, const StatusKey& key, std::string_view,
              const std::vector<std::string>&, uint64_t) override {
    std::lock_guard lock(mutex_);
    // No status is passed in here; the reporter records NOT_STARTED itself, which is why each
    // expected history begins with it.
    history_[key.job].push_back(STATUS_NOT_STARTED);
  }
  using AbstractStatusReporter::AddJob;

  // Statuses of the job named `job` by the builder of `manager`.
  std::vector<proto::v1::Status> History(const TaskManager& manager,
                                         const std::string& job) {
    std::lock_guard lock(mutex_);
    // The suffix is added because the reporter sees the job under its suffixed name. Asking for an
    // unknown job yields an empty list and also creates its entry, which NumJobs then counts.
    return history_[job + manager.suffix()];
  }
  size_t NumJobs() {
    std::lock_guard lock(mutex_);
    return history_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<proto::v1::Status>> history_;
};

// A door bodies wait at until the test opens it.
class Gate {
 public:
  // May be called once per gate: a second set_value on the same promise throws std::future_error.
  void Open() { promise_.set_value(); }
  // Returns at once when the gate is already open, so it does not matter whether Open or Pass
  // comes first. Several threads may wait together because the future is shared.
  void Pass() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, so it must stay declared after it.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Puts each task in the same group, so two tasks made with this helper have equal keys exactly
// when their job names are equal. The other options keep their defaults.
TaskOptions Options(std::string job) {
  return {.key = {"group", std::move(job), std::nullopt}};
}

// Polls every millisecond and has no time limit: a condition that never comes true hangs the test
// instead of failing it.
template <typename Predicate>
void WaitUntil(Predicate predicate) {
  while (!predicate())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class TaskManagerTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the executor goes first and the reporter, to which
  // the manager holds a pointer, goes last.
  RecordingReporter reporter_;
  TaskManager manager_{&reporter_};
  TaskExecutor executor_{4, nullptr};
};

TEST_F(TaskManagerTest, RunsATaskWithoutPrerequisitesOnExecute) {
  auto task = manager_.AddTask(Options("answer"), [] { return 42; });
  // Adding a task does not start it; that takes Execute.
  EXPECT_FALSE(task->done());

  executor_.Execute(manager_);
  EXPECT_EQ(WaitForOutput<int>(task), 42);
  executor_.Wait();
  EXPECT_EQ(manager_.size(), 0);
  EXPECT_THAT(reporter_.History(manager_, "answer"),
              ElementsAre(STATUS_NOT_STARTED, STATUS_RUNNING, STATUS_DONE));
}

TEST_F(TaskManagerTest, DependentRunsAfterBothPrerequisitesWhateverTheirOrder) {
  // Runs once for each finishing order. With first = 1, p0 blocks at the gate, p1 sets its flag
  // and opens the gate, and then p0 finishes, so the order is p1, p0.
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    TaskManager manager(&reporter_);
    // Needs at least two threads: on a single one, the prerequisite that waits at the gate could
    // occupy it and keep the other from ever opening the gate.
    TaskExecutor executor(4, nullptr);
    Gate first_done;
    std::atomic<bool> finished[2] = {false, false};
    std::shared_ptr<TaskContextBase> prerequisites[2];
    for (int i : {0, 1}) {
      prerequisites[i] =
          manager.AddTask(Options("p" + std::to_string(i)), [&, i, first] {
            if (i != first) first_done.Pass();
            finished[i] = true;
            if (i == first) first_done.Open();
          });
    }
    // Returns true only if both flags were set before it started, so a dependent released after
    // just one prerequisite would make the check fail.
    auto dependent = manager.AddTask(Options("dependent"), [&] {
      return finished[0].load() && finished[1].load();
    });
    prerequisites[0]->AddDependency(dependent);
    prerequisites[1]->AddDependency(dependent);

    executor.Execute(manager);
    EXPECT_TRUE(WaitForOutput<bool>(dependent));
    executor.Wait();
  }
}

TEST_F(TaskManagerTest, BodiesReadTheOutputsOfTheirPrerequisites) {
  auto base =
      manager_.AddTask(Options("base"), [] { return std::string("torvy"); });
  // Capturing `base` gives the body access to the output but creates no ordering; the
  // AddDependency call below is what makes `base` finish first.
  auto derived = manager_.AddTask(Options("derived"), [base] {
    return Output<std::string>(base).value() + "!";
  });
  base->AddDependency(derived);

  executor_.Execute(manager_);
  executor_.Wait();
  EXPECT_EQ(WaitForOutput<std::string>(derived), "torvy!");
}

// Once the batch is released, a chain continues on the thread of its first
// task; running each link recursively would overflow the stack.
TEST(TaskManagerChainTest, LongChainRunsInOrderOnOneThread) {
  constexpr int kLength = 100'000;
  NullStatusReporter reporter;
  TaskManager manager(&reporter);
  // Holds link 0 until Execute has returned, so the rest of the chain runs after the whole batch
  // has been handed over.
  Gate released;
  // Plain variables suffice: the links run strictly one after another, and the test reads the
  // results only after Wait.
  int next = 0;
  bool in_order = true;
  std::thread::id first_thread;
  bool one_thread = true;
  std::shared_ptr<TaskContextBase> previous;
  for (int i = 0; i < kLength; ++i) {
    auto task = manager.AddTask(Options(std::to_string(i)), [&, i] {
      if (i == 0) {
        released.Pass();
        // Written by link 0 before the comparison below, so that link matches itself and each
        // later link is compared with its thread.
        first_thread = std::this_thread::get_id();
      }
      one_thread = one_thread && first_thread == std::this_thread::get_id();
      // Link i must find that exactly i links ran before it. Once false, the flag stays false, so
      // one link out of place is not hidden by later ones.
      in_order = in_order && next == i;
      ++next;
    });
    if (previous != nullptr) previous->AddDependency(task);
    previous = task;
  }
  TaskExecutor executor(4, nullptr);
  executor.Execute(manager);
  released.Open();
  executor.Wait();
  EXPECT_EQ(next, kLength);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(one_thread);
}

TEST_F(TaskManagerTest, SameKeyYieldsTheSameTaskAnnouncedOnce) {
  int runs = 0;
  auto first = manager_.AddTask(Options("runtime"), [&] { ++runs; });
  // The second body is dropped, not run in addition: `runs` would end at 100 or 101 if it were
  // ever called, and the test expects 1.
  auto second = manager_.AddTask(Options("runtime"), [&] { runs += 100; });
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager_.size(), 1);
  EXPECT_EQ(reporter_.NumJobs(), 1);

  // The status key carries the manager's number; the lookup key does not.
  EXPECT_EQ(first->options().key.job, "runtime" + manager_.suffix());
  EXPECT_THAT(manager_.suffix(), ::testing::MatchesRegex("[0-9]+"));
  TaskManager other(&reporter_);
  EXPECT_NE(other.suffix(), manager_.suffix());

  executor_.Execute(manager_);
  executor_.Wait();
  EXPECT_EQ(runs, 1);
}

// failing -> skipped -> skipped_too, failing -> cleanup (always_run) ->
// after_cleanup, and skipped + cleanup -> joined.
TEST(TaskManagerFailureTest, FailureSkipsDependentsUpToAlwaysRunTasks) {
  // Runs the same graph twice, since a cleanup task that fails must start a new wave of skipping
  // behind itself, while one that succeeds ends the first wave.
  for (bool cleanup_fails : {false, true}) {
    SCOPED_TRACE(cleanup_fails);
    RecordingReporter reporter;
    TaskManager manager(&reporter);
    std::mutex mutex;
    std::vector<std::string> failed;
    // Called on worker threads, hence the lock. It reads `name`, which is why the two tasks that
    // can fail set it explicitly while the others use Options.
    TaskExecutor executor(4, [&](const std::shared_ptr<TaskContextBase>& t) {
      std::lock_guard lock(mutex);
      failed.push_back(t->options().name);
    });
    // Shared by the three tasks that must not run, so a single zero check covers them all.
    std::atomic<int> skipped_runs = 0;
    std::atomic<bool> after_cleanup_ran = false;

    auto failing = manager.AddTask(
        {.key = {"g", "failing", std::nullopt}, .name = "failing"},
        []() -> int { throw std::runtime_error("boom"); });
    auto skipped = manager.AddTask(Options("skipped"), [&] {
      ++skipped_runs;
      return 1;
    });
    auto skipped_too =
        manager.AddTask(Options("skipped_too"), [&] { ++skipped_runs; });
    auto cleanup =
        manager.AddTask({.key = {"g", "cleanup", std::nullopt},
                         .always_run = true,
                         .name = "cleanup"},
                        [&] {
                          if (cleanup_fails)
                            throw std::runtime_error("cleanup failed");
                        });
    auto after_cleanup = manager.AddTask(Options("after_cleanup"),
                                         [&] { after_cleanup_ran = true; });
    auto joined = manager.AddTask(Options("joined"), [&] { ++skipped_runs; });
    failing->AddDependency(skipped);
    skipped->AddDependency(skipped_too);
    failing->AddDependency(cleanup);
    cleanup->AddDependency(after_cleanup);
    skipped->AddDependency(joined);
    // Gives `joined` one skipped prerequisite and one that runs. A cleanup that succeeds does not
    // make up for the skipped one, so `joined` is skipped in both rounds.
    cleanup->AddDependency(joined);

    executor.Execute(manager);
    executor.Wait();

    EXPECT_THAT([&] { WaitForOutput<int>(failing); },
                ThrowsMessage<std::runtime_error>("boom"));
    EXPECT_EQ(skipped_runs, 0);
    for (const auto& task : {skipped, skipped_too, joined}) {
      SCOPED_TRACE(task->options().key.job);
      EXPECT_TRUE(task->done());
      EXPECT_TRUE(task->skipped());
      // A skipped task has no error of its own; it carries the very exception object of the task
      // that failed. For `joined` that is the error of `failing` even in the round where cleanup
      // throws too.
      EXPECT_EQ(task->error(), nullptr);
      EXPECT_EQ(task->predecessor_error(), failing->error());
    }
    // No value was ever stored and there is no own error to rethrow, so a waiter gets
    // bad_optional_access and not "boom".
    EXPECT_THROW(WaitForOutput<int>(skipped), std::bad_optional_access);
    // RUNNING is absent: a skipped task goes straight to DONE.
    EXPECT_THAT(reporter.History(manager, "skipped"),
                ElementsAre(STATUS_NOT_STARTED, STATUS_DONE));
    EXPECT_THAT(reporter.History(manager, "cleanup"),
                ElementsAre(STATUS_NOT_STARTED, STATUS_RUNNING, STATUS_DONE));
    EXPECT_FALSE(cleanup->skipped());
    EXPECT_EQ(after_cleanup_ran, !cleanup_fails);
    EXPECT_EQ(after_cleanup->skipped(), cleanup_fails);
    // Skipped tasks must not reach the callback. The order is fixed because cleanup cannot start
    // before `failing` has finished.
    std::vector<std::string> expected_failed = {"failing"};
    if (cleanup_fails) expected_failed.push_back("cleanup");
    EXPECT_THAT(failed, ElementsAreArray(expected_failed));
  }
}

// A shared preparation task may finish in an earlier batch before a later
// caller makes its own task wait for it: that edge must not leave the new
// task waiting for ever, and a failure must still reach it.
TEST(TaskManagerLateDependencyTest, FinishedPrerequisiteCountsAsSatisfied) {
  enum class Outcome { kSucceeds, kFails, kSkippedByFailure };
  // `outcome` is how the shared task ended before `late` was linked to it. `body_runs` applies to
  // `late` and to the task behind it alike, and `hands_on_failure` tells whether the earlier error
  // must be found on both.
  struct Case {
    std::string label;
    Outcome outcome;
    bool always_run;
    bool body_runs;
    bool hands_on_failure;
  } cases[] = {
      {"succeeded", Outcome::kSucceeds, false, true, false},
      {"failed", Outcome::kFails, false, false, true},
      {"skipped by an earlier failure", Outcome::kSkippedByFailure, false,
       false, true},
      {"failed, dependent always runs", Outcome::kFails, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingReporter reporter;
    TaskManager first(&reporter);
    auto root = first.AddTask(Options("root"), [&] {
      if (c.outcome == Outcome::kSkippedByFailure) {
        throw std::runtime_error("root failed");
      }
    });
    auto shared = first.AddTask(Options("shared"), [&] {
      if (c.outcome == Outcome::kFails) throw std::runtime_error("boom");
    });
    // Lets a throwing root turn `shared` into a skipped task, which has no error of its own and
    // can only pass on the one from root.
    root->AddDependency(shared);
    {
      // Finishes the whole first batch, so `shared` is already done when the second batch is
      // built.
      TaskExecutor earlier(2, nullptr);
      earlier.Execute(first);
      earlier.Wait();
    }

    TaskManager second(&reporter);
    TaskExecutor executor(2, nullptr);
    std::atomic<bool> ran = false;
    std::atomic<bool> behind_ran = false;
    auto late = second.AddTask(
        {.key = {"group", "late", std::nullopt}, .always_run = c.always_run},
        [&] { ran = true; });
    auto behind = second.AddTask(Options("behind"), [&] { behind_ran = true; });
    // Linked before the edge from `shared`, so `behind` is already a dependent when `late` learns
    // of the earlier failure.
    late->AddDependency(behind);
    shared->AddDependency(late);
    executor.Execute(second);
    executor.Wait();  // returns only when nothing waits any more

    EXPECT_TRUE(late->done());
    EXPECT_EQ(ran, c.body_runs);
    EXPECT_EQ(behind_ran, c.body_runs);
    if (c.hands_on_failure) {
      ASSERT_NE(late->predecessor_error(), nullptr);
      // When `shared` was itself skipped, the message must be the one thrown by root, two tasks
      // back.
      const std::string expected =
          c.outcome == Outcome::kFails ? "boom" : "root failed";
      EXPECT_THAT([&] { std::rethrow_exception(late->predecessor_error()); },
                  ThrowsMessage<std::runtime_error>(expected));
      // Compares exception pointers, so the same exception object has to travel down the chain,
      // not a copy with an equal message.
      EXPECT_EQ(behind->predecessor_error(), late->predecessor_error());
    } else {
      EXPECT_EQ(late->predecessor_error(), nullptr);
    }
  }
}

// The callback runs on a worker thread; an exception from it must neither end
// the process nor strand the tasks behind the failed one.
TEST(TaskManagerFailureTest, ThrowingFailureCallbackStillReleasesDependents) {
  NullStatusReporter reporter;
  TaskManager manager(&reporter);
  TaskExecutor executor(2, [](const std::shared_ptr<TaskContextBase>&) {
    throw std::logic_error("callback failed");
  });
  auto failing = manager.AddTask(Options("failing"),
                                 [] { throw std::runtime_error("x"); });
  // Marked always_run because an ordinary dependent would be skipped after the failure and have no
  // output to check.
  auto cleanup = manager.AddTask(
      {.key = {"g", "cleanup", std::nullopt}, .always_run = true},
      [] { return 7; });
  failing->AddDependency(cleanup);

  executor.Execute(manager);
  // Returning from here is part of the test: a dependent left stranded would keep Wait blocked for
  // ever.
  executor.Wait();
  EXPECT_EQ(WaitForOutput<int>(cleanup), 7);
}

TEST(TaskManagerResourceTest, NeverMoreBodiesThanTheLimitAcrossExecutors) {
  NullStatusReporter reporter;
  auto resource = std::make_shared<LimitedResource>(2);
  std::atomic<int> active = 0;
  std::atomic<int> most_active = 0;
  std::atomic<int> runs = 0;
  auto body = [&] {
    const int now = ++active;
    int seen = most_active.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2 and seen =
    // 1 it stores 2, but if another body stored 2 first, `seen` becomes 2 and the loop ends.
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
    // Keeps bodies active long enough to overlap, so a limit that did not hold would show up in
    // `most_active`.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --active;
    ++runs;
  };
  TaskManager first_manager(&reporter);
  TaskManager second_manager(&reporter);
  for (int i = 0; i < 12; ++i) {
    TaskOptions options = Options(std::to_string(i));
    options.resource = resource;
    // Spreads six tasks to each manager. The two executors have eight threads together, so it is
    // the shared resource and not the pool size that holds the count at two.
    options.priority = i % 3;
    (i % 2 == 0 ? first_manager : second_manager).AddTask(options, body);
  }
  TaskExecutor first(4, nullptr);
  TaskExecutor second(4, nullptr);
  first.Execute(first_manager);
  second.Execute(second_manager);
  first.Wait();
  second.Wait();

  EXPECT_EQ(runs, 12);
  EXPECT_LE(most_active, 2);
  EXPECT_EQ(resource->in_use(), 0);
  EXPECT_EQ(resource->num_waiting(), 0);
}

// One task holds a resource of limit 1 while the others queue, one after the
// other, on a single thread; they must start by priority, equal priorities
// in the order they queued.
TEST(TaskManagerResourceTest, WaitingTasksStartInPriorityOrder) {
  const struct {
    std::vector<uint64_t> priorities;
    std::vector<std::string> expected;
  } cases[] = {
      {{4, 0, 3}, {"t1", "t2", "t0"}},
      {{0, 3, 4}, {"t0", "t1", "t2"}},
      {{3, 4, 0}, {"t2", "t0", "t1"}},
      {{2, 1, 2, 1}, {"t1", "t3", "t0", "t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.priorities));
    NullStatusReporter reporter;
    auto resource = std::make_shared<LimitedResource>(1);
    Gate gate;
    TaskManager holder_manager(&reporter);
    TaskOptions holder_options = Options("holder");
    holder_options.resource = resource;
    holder_manager.AddTask(holder_options, [&] { gate.Pass(); });
    TaskExecutor holder_executor(1, nullptr);
    holder_executor.Execute(holder_manager);
    // The holder must own the only slot before the other tasks are executed, or one of them could
    // take it and start outside the priority order.
    WaitUntil([&] { return resource->in_use() == 1; });

    std::mutex mutex;
    std::vector<std::string> order;
    TaskManager manager(&reporter);
    for (size_t i = 0; i < c.priorities.size(); ++i) {
      TaskOptions options = Options("t" + std::to_string(i));
      options.resource = resource;
      options.priority = c.priorities[i];
      manager.AddTask(options, [&, i] {
        std::lock_guard lock(mutex);
        order.push_back("t" + std::to_string(i));
      });
    }
    TaskExecutor executor(1, nullptr);
    executor.Execute(manager);
    // All tasks can be queued although the executor has one thread, since a task waiting for the
    // resource does not occupy it. Opening the gate earlier would let the first arrivals start
    // before a more urgent task had queued.
    WaitUntil([&] { return resource->num_waiting() == c.priorities.size(); });
    gate.Open();
    holder_executor.Wait();
    executor.Wait();
    EXPECT_THAT(order, ElementsAreArray(c.expected));
  }
}

// An executor that goes away must not be reached by another executor handing
// it a task that waited for a shared resource.
TEST(TaskManagerResourceTest, DestroyedExecutorAbandonsItsWaitingTasks) {
  NullStatusReporter reporter;
  auto resource = std::make_shared<LimitedResource>(1);
  Gate gate;
  TaskManager holder_manager(&reporter);
  TaskOptions options = Options("holder");
  options.resource = resource;
  holder_manager.AddTask(options, [&] { gate.Pass(); });
  TaskExecutor holder_executor(1, nullptr);
  holder_executor.Execute(holder_manager);
  WaitUntil([&] { return resource->in_use() == 1; });

  bool waiter_ran = false;
  // Outlives the executor, so the task object still exists when the holder gives the resource
  // back.
  std::shared_ptr<TaskContextBase> waiter;
  {
    TaskManager manager(&reporter);
    options.key.job = "waiter";
    waiter = manager.AddTask(options, [&] { waiter_ran = true; });
    TaskExecutor executor(1, nullptr);
    executor.Execute(manager);
    // Makes sure the task is queued on the resource when the block ends and destroys its executor.
    // Calling Wait here would block, because the gate is still closed.
    WaitUntil([&] { return resource->num_waiting() == 1; });
  }
  gate.Open();
  holder_executor.Wait();
  EXPECT_FALSE(waiter_ran);
  // The slot must neither be given to the abandoned task nor stay taken, and that task must have
  // left the queue.
  EXPECT_EQ(resource->in_use(), 0);
  EXPECT_EQ(resource->num_waiting(), 0);
}

TEST_F(TaskManagerTest, CancelBeforeStartWakesWaitersAndSkipsTheTasksBehind) {
  Gate gate;
  std::atomic<int> cancelled_runs = 0;
  int on_cancel_calls = 0;
  auto prerequisite =
      manager_.AddTask(Options("prerequisite"), [&] { gate.Pass(); });
  // The third argument is called on cancellation. The body counts its runs so that a late start,
  // after the prerequisite finishes, would be noticed.
  auto task = manager_.AddTask(
      Options("task"), [&] { return ++cancelled_runs; },
      [&] { ++on_cancel_calls; });
  auto behind = manager_.AddTask(Options("behind"), [&] { ++cancelled_runs; });
  auto always = manager_.AddTask(
      {.key = {"group", "always", std::nullopt}, .always_run = true},
      [] { return 1; });
  prerequisite->AddDependency(task);
  task->AddDependency(behind);
  task->AddDependency(always);
  executor_.Execute(manager_);

  // Waits on a thread of its own. Whether it begins waiting before or after Cancel, it must end
  // with the same exception.
  auto waiter =
      std::async(std::launch::async, [&] { return WaitForOutput<int>(task); });
  task->Cancel();
  // Woken while the prerequisite still runs.
  EXPECT_THROW(waiter.get(), std::bad_optional_access);
  EXPECT_TRUE(task->done());
  // Cancelling skips the ordinary dependent at once, while the always_run one still waits for its
  // turn.
  EXPECT_TRUE(behind->skipped());
  EXPECT_TRUE(behind->done());
  EXPECT_FALSE(always->skipped());
  EXPECT_FALSE(prerequisite->done());
  EXPECT_EQ(on_cancel_calls, 1);

  gate.Open();
  executor_.Wait();
  EXPECT_EQ(cancelled_runs, 0);
  EXPECT_EQ(WaitForOutput<int>(always), 1);
  EXPECT_THAT(reporter_.History(manager_, "task"),
              ElementsAre(STATUS_NOT_STARTED, STATUS_DONE));
  // Checked again because the prerequisite has finished since then, which must not cancel, report
  // or start the task a second time.
  EXPECT_EQ(on_cancel_calls, 1);
}

TEST_F(TaskManagerTest, CancelOnAnAlwaysRunTaskDoesNothing) {
  Gate gate;
  bool cancel_called = false;
  // Held at the gate so that Cancel surely arrives before `always` has started.
  auto prerequisite =
      manager_.AddTask(Options("prerequisite"), [&] { gate.Pass(); });
  auto always = manager_.AddTask(
      {.key = {"group", "always", std::nullopt}, .always_run = true},
      [] { return 5; }, [&] { cancel_called = true; });
  prerequisite->AddDependency(always);
  executor_.Execute(manager_);

  always->Cancel();
  EXPECT_FALSE(always->skipped());
  EXPECT_FALSE(always->done());
  gate.Open();
  EXPECT_EQ(WaitForOutput<int>(always), 5);
  executor_.Wait();
  EXPECT_FALSE(cancel_called);
}

// on_cancel stops the running body; waiters wake at once and never see the
// value the stopped body returns afterwards.
TEST_F(TaskManagerTest, CancelWhileRunningStopsTheBodyAndWakesWaiters) {
  // `started` proves that the body is running when Cancel is called; `stop` is opened only by the
  // cancel callback, so without that call the body would never return.
  Gate started;
  Gate stop;
  auto task = manager_.AddTask(
      Options("running"),
      [&] {
        started.Open();
        stop.Pass();
        return 7;
      },
      [&] { stop.Open(); });
  executor_.Execute(manager_);
  started.Pass();

  task->Cancel();
  // The task counts as done as soon as Cancel returns, even if its body has not come back yet.
  EXPECT_TRUE(task->done());
  EXPECT_THROW(WaitForOutput<int>(task), std::bad_optional_access);
  executor_.Wait();
  // Repeated after Wait because by now the body has returned 7, and that value must have been
  // discarded.
  EXPECT_THROW(WaitForOutput<int>(task), std::bad_optional_access);
  EXPECT_THAT(reporter_.History(manager_, "running"),
              ElementsAre(STATUS_NOT_STARTED, STATUS_RUNNING, STATUS_DONE));
}

TEST_F(TaskManagerTest, WaitAfterAnEmptyBatchReturns) {
  // With no tasks there is no last one to wake the waiter, so Wait has to notice by itself that
  // nothing is pending.
  executor_.Execute(manager_);
  executor_.Wait();
}

TEST_F(TaskManagerTest, ContractFailures) {
  auto first = manager_.AddTask(Options("first"), [] { return 1; });
  auto second = manager_.AddTask(Options("second"), [] { return 2; });
  first->AddDependency(second);

  EXPECT_THAT([&] { first->AddDependency(first); },
              ThrowsMessage<GslException>(
                  HasSubstr("Precondition failure: other.get() != this (")));
  // `second` still has one unfinished prerequisite here, so Output refuses to read it. After the
  // batch has run, the same call returns 2.
  EXPECT_THAT([&] { Output<int>(second); },
              ThrowsMessage<GslException>(
                  HasSubstr("Precondition failure: num_predecessors == 0 (")));

  executor_.Execute(manager_);
  executor_.Wait();
  EXPECT_EQ(Output<int>(second), 2);
  // The requested type must match the one the body returned; an int is not converted.
  EXPECT_THROW(Output<std::string>(second), std::bad_cast);
  EXPECT_THROW(WaitForOutput<std::string>(second), std::bad_cast);
}

TEST_F(TaskManagerTest, OneExecutorRunsManyBatches) {
  std::vector<std::shared_ptr<TaskContextBase>> tasks;
  for (int batch = 0; batch < 3; ++batch) {
    // The same key again: the manager forgot the previous batch.
    tasks.push_back(
        manager_.AddTask(Options("job"), [batch] { return batch; }));
    executor_.Execute(manager_);
    EXPECT_EQ(manager_.size(), 0);
    EXPECT_EQ(WaitForOutput<int>(tasks.back()), batch);
  }
  executor_.Wait();
  // The vector keeps the earlier tasks alive, so a new task cannot get the address of an old one
  // and make this comparison misleading.
  EXPECT_NE(tasks[0], tasks[1]);
}

TEST(TaskManagerPoolTest, ExecutorsShareAPool) {
  NullStatusReporter reporter;
  auto pool = std::make_shared<boost::asio::thread_pool>(2);
  std::atomic<int> runs = 0;
  {
    TaskExecutor first(pool, nullptr);
    TaskExecutor second(pool, nullptr);
    for (auto* executor : {&first, &second}) {
      // Destroyed at the end of each round, possibly while its tasks still run: once executed, a
      // batch no longer depends on its manager.
      TaskManager manager(&reporter);
      for (int i = 0; i < 50; ++i) {
        manager.AddTask(Options(std::to_string(i)), [&] { ++runs; });
      }
      executor->Execute(manager);
    }
    first.Wait();
    second.Wait();
  }
  // Two executors with 50 tasks each. The equal job names do not merge, because each batch has its
  // own manager.
  EXPECT_EQ(runs, 100);
}

// A batch that is never executed keeps its dependents lists; bodies that
// capture their prerequisites would otherwise hold it in a cycle.
TEST(TaskManagerLifetimeTest, BatchNeverExecutedIsFreed) {
  NullStatusReporter reporter;
  std::weak_ptr<TaskContextBase> weak;
  {
    TaskManager manager(&reporter);
    auto base = manager.AddTask(Options("base"), [] { return 1; });
    // The body owns `base`, and the edge below makes `base` refer to `user`: base, user, body,
    // base. Unless the manager breaks that ring when it is destroyed, `weak` does not expire.
    auto user =
        manager.AddTask(Options("user"), [base] { return *Output<int>(base); });
    base->AddDependency(user);
    weak = base;
  }
  EXPECT_TRUE(weak.expired());
}

TEST(TaskManagerStatusTest, ReportsEveryTaskToTheStatusReporter) {
  StatusReporter reporter;
  TaskManager manager(&reporter);
  auto prepare = manager.AddTask({.key = {"prepare", "node", std::nullopt},
                                  .type = proto::v1::JOB_TYPE_PREPARE,
                                  .name = "node 18",
                                  .paths = {"tools/node"},
                                  .weight = 3},
                                 [] {});
  // The third key part files this task as sub-task "a.js" under the job "eslint". The suffix goes
  // on the job name only, as the lookups below show.
  auto lint = manager.AddTask({.key = {"lint", "eslint", "a.js"},
                               .type = proto::v1::JOB_TYPE_CHECK_FILE,
                               .name = "eslint"},
                              [] {});
  prepare->AddDependency(lint);

  proto::v1::ExecutionStatus status = reporter.WaitForStatus(0);
  EXPECT_EQ(status.total(), 4);
  EXPECT_EQ(status.finished(), 0);

  TaskExecutor executor(2, nullptr);
  executor.Execute(manager);
  executor.Wait();
  status = reporter.WaitForStatus(0);
  EXPECT_EQ(status.total(), 4);
  EXPECT_EQ(status.finished(), 4);
  const auto& node =
      status.blocks().at("prepare").jobs().at("node" + manager.suffix());
  EXPECT_EQ(node.name(), "node 18");
  EXPECT_EQ(node.type(), proto::v1::JOB_TYPE_PREPARE);
  EXPECT_EQ(node.status(), STATUS_DONE);
  EXPECT_THAT(node.paths(), ElementsAre("tools/node"));
  EXPECT_EQ(status.blocks()
                .at("lint")
                .jobs()
                .at("eslint" + manager.suffix())
                .sub_tasks()
                .at("a.js"),
            STATUS_DONE);
}

}  // namespace
}  // namespace torvy::base
