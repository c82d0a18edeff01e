// The action runner: due times of schedules, and its loop driven by a clock
// the test moves, with runs recorded instead of executed.
#include "torvy/cli/actions/service/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/actions/run/run_test_util.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr Micros kRtSecond = 1'000'000;
constexpr Micros kRtMinute = 60 * kRtSecond;
constexpr Micros kRtHour = 60 * kRtMinute;
// 2026-01-01 12:00:00 UTC.
constexpr Micros kRtNoon = 1'767'268'800 * kRtSecond;

// Both arguments are milliseconds, while the due times in these tests are microseconds.
ScheduleSpec RtInterval(int64_t interval_ms, int64_t delay_ms) {
  return ScheduleSpec{
      .name = "schedule", .when = interval_ms, .delay_ms = delay_ms};
}

ScheduleSpec RtCron(const char* text) {
  return ScheduleSpec{.name = "schedule",
                      .when = base::CronExpression::Parse(text)};
}

// Sets TZ for the test's lifetime.
class RtScopedZone {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. TZ belongs to
  // the whole process, so the runner's thread sees the change too; tzset makes the C library read
  // it again.
  explicit RtScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~RtScopedZone() {
    // An unset TZ and an empty one are different settings, so the variable is removed again if it
    // was not there before.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// No zone is set here: the cron rows with a next time fix just minutes and seconds, so they give
// the same result in any zone whose offset is a multiple of five minutes.
TEST(DueTimeTest, Table) {
  const Micros max = std::numeric_limits<Micros>::max();
  const struct {
    const char* name;
    ScheduleSpec schedule;
    Micros now;
    std::optional<Micros> first;
    Micros due;  // of the run just taken
    // The clock when the run due at `due` is taken. For the overdue cron row, the match after
    // 12:05 is 12:10, which is before 12:17, so NextDue searches again from 12:17 and gets 12:20.
    Micros later_now;
    // In the first row 12:10 plus one hour is 13:10, still ahead of 12:50, so it stands. In the
    // row with interval 0 the sum is 12:00:00, which is before 12:00:03, so the clock's reading is
    // taken.
    std::optional<Micros> next;
  } cases[] = {
      {"interval with delay", RtInterval(3'600'000, 600'000), kRtNoon,
       kRtNoon + 10 * kRtMinute, kRtNoon + 10 * kRtMinute,
       kRtNoon + 50 * kRtMinute, kRtNoon + 70 * kRtMinute},
      {"interval 0 is due at once", RtInterval(0, 0), kRtNoon, kRtNoon, kRtNoon,
       kRtNoon + 3 * kRtSecond, kRtNoon + 3 * kRtSecond},
      {"run longer than its interval", RtInterval(60'000, 0), kRtNoon, kRtNoon,
       kRtNoon, kRtNoon + 90 * kRtSecond, kRtNoon + 90 * kRtSecond},
      {"cron", RtCron("0 */5 * * * *"), kRtNoon + 2 * kRtMinute,
       kRtNoon + 5 * kRtMinute, kRtNoon + 5 * kRtMinute,
       kRtNoon + 5 * kRtMinute + kRtSecond, kRtNoon + 10 * kRtMinute},
      {"cron long overdue skips to after now", RtCron("0 */5 * * * *"), kRtNoon,
       kRtNoon + 5 * kRtMinute, kRtNoon + 5 * kRtMinute,
       kRtNoon + 17 * kRtMinute, kRtNoon + 20 * kRtMinute},
      {"cron without a next time", RtCron("0 0 0 30 FEB *"), kRtNoon,
       std::nullopt, kRtNoon, kRtNoon, std::nullopt},
      {"overflow saturates",
       RtInterval(std::numeric_limits<int64_t>::max(),
                  std::numeric_limits<int64_t>::max()),
       kRtNoon, max, kRtNoon, kRtNoon, max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readings are equal here; the test below covers a clock that moves between them.
    EXPECT_EQ(FirstDue(c.schedule, c.now, c.now), c.first);
    EXPECT_EQ(NextDue(c.schedule, c.due, c.later_now), c.next);
  }
}

// The search from 12:00:00 gives 12:00:10, which is before the fresh reading of 12:00:15, so a
// second search gives 12:00:20.
TEST(DueTimeTest, CronFirstRunAfterAFreshReadingThatPassedIt) {
  // The clock moved past the first match while scheduling.
  EXPECT_EQ(
      FirstDue(RtCron("*/10 * * * * *"), kRtNoon, kRtNoon + 15 * kRtSecond),
      kRtNoon + 20 * kRtSecond);
}

TEST(DueTimeTest, CronIsReadInLocalTime) {
  // A POSIX zone string counts hours west of UTC, so -2 means two hours ahead. The search starts
  // at 00:00 UTC, which is 02:00 local.
  RtScopedZone zone("RTZ-2");  // UTC+2, no daylight saving
  // 03:00:00 local is 01:00:00 UTC.
  EXPECT_EQ(FirstDue(RtCron("0 0 3 * * *"), kRtNoon - 12 * kRtHour,
                     kRtNoon - 12 * kRtHour),
            kRtNoon - 11 * kRtHour);
}

// A clock the test sets; waits poll it.
class RtFakeClock final : public RunnerClock {
 public:
  // The readings are atomic because the test moves the clock while the loop thread reads it.
  explicit RtFakeClock(Micros start) : now_(start) {}
  Micros Now() override { return now_.load(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, Micros wake,
                 const std::function<bool()>& stop) override {
    // Recorded before waiting, so a test can tell from wake() which due time the loop has settled
    // on.
    wake_.store(wake);
    // Set and Advance do not notify the condition variable. The wait therefore lasts at most about
    // a millisecond of real time, and LoopPass calls again until the fake time reaches the wake
    // time.
    cv.wait_for(lock, std::chrono::milliseconds(1),
                [&] { return stop() || now_.load() >= wake; });
  }
  void Set(Micros now) { now_.store(now); }
  void Advance(Micros by) { now_.fetch_add(by); }
  // What the loop last waited for.
  Micros wake() const { return wake_.load(); }

 private:
  std::atomic<Micros> now_;
  std::atomic<Micros> wake_{0};
};

// Polls `done` for up to a minute; true once it holds.
bool RtEventually(const std::function<bool()>& done) {
  // Measured in real time, independent of the fake clock. The minute is a limit for failing tests;
  // a passing one returns as soon as the condition holds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A last look, in case the condition came true during the final sleep.
  return done();
}

// The built-in scheduled actions stay out of the runs: `config` starts with
// "actions:".
std::string RtQuiet(const std::string& config) {
  // The first line of `config` is cut off and replaced, so the key "actions:" appears once.
  // Without a line break, npos + 1 wraps to 0 and the whole text would be appended.
  return "actions:\n  disabled: [torvy-cache-prune, torvy-share-with-everyone, "
         "torvy-single-player-auto-upgrade, "
         "torvy-single-player-auto-on-upgrade, "
         "torvy-whoami]\n" +
         config.substr(config.find('\n') + 1);
}

struct RtRun {
  std::string name;
  // The fake clock's reading when the run started, not its due time.
  Micros at;
};

class RunnerTest : public testing::RepoFixture {
 protected:
  // Joins the loop thread while the fixture members used by the executor, and the app in the base
  // class, still exist.
  ~RunnerTest() override { runner_.reset(); }

  // `during_run` is called inside each run, after it has been recorded; a test uses it to move the
  // clock, throw or block.
  void Start(const std::string& config,
             std::function<void(const std::string&)> during_run = {}) {
    SetUpRepo(RtQuiet(config));
    notifications_ =
        std::make_shared<NotificationManager>(app_->paths->notifications_dir);
    RunnerOptions options;
    options.clock = clock_;
    options.executor = [this,
                        during_run](const std::vector<ActionRunContext>& runs) {
      for (const ActionRunContext& run : runs) {
        {
          // Held just for the record, not during `during_run`, so the test can read the list while
          // a run is in progress.
          std::lock_guard lock(mutex_);
          // The flag is set for the length of a run, so a second run starting in that time fails
          // the test.
          EXPECT_FALSE(running_) << "runs overlap";
          running_ = true;
          runs_.push_back({run.action().name, clock_->Now()});
        }
        // Clears the flag in a destructor, so it is also reset when `during_run` throws; otherwise
        // the next run would be reported as an overlap.
        struct Done {
          RunnerTest* test;
          ~Done() {
            std::lock_guard lock(test->mutex_);
            test->running_ = false;
          }
        } done{this};
        if (during_run) during_run(run.action().name);
      }
    };
    // The constructor starts the loop, so the repository, the clock and the executor have to be
    // ready by now.
    runner_ = std::make_unique<Runner>(
        *app_, [] {}, notifications_, options);
  }

  void Rewrite(const std::string& config) {
    const fs::path file = repo_ / ".torvy" / "torvy.yaml";
    const auto before = fs::last_write_time(file);
    testing::WriteText(file, "version: 0.1\n" + RtQuiet(config));
    // Two writes in quick succession can get the same file time. Moving it a second past the old
    // one makes the change visible to a comparison of times.
    fs::last_write_time(file, before + std::chrono::seconds(1));
  }

  std::vector<std::string> RunNames() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const RtRun& run : runs_) names.push_back(run.name);
    return names;
  }
  std::vector<RtRun> Runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  size_t RunCount() { return Runs().size(); }
  // Waits until the loop waits for `wake`.
  bool WaitsFor(Micros wake) {
    // The recorded time stays after a wait has ended, so this shows the latest wait begun, not
    // that the loop is asleep right now.
    return RtEventually([&] { return clock_->wake() == wake; });
  }

  // Log records of every thread; outlives the runner declared below.
  base::LogCapture log_{"%v"};
  std::shared_ptr<RtFakeClock> clock_ = std::make_shared<RtFakeClock>(kRtNoon);
  std::shared_ptr<NotificationManager> notifications_;
  std::mutex mutex_;
  // Guarded by mutex_, like runs_, since the loop thread writes both.
  bool running_ = false;
  std::vector<RtRun> runs_;
  std::unique_ptr<Runner> runner_;
};

// The scheduled action is named after its trigger, "report.schedule.1h+10m". The action "manual"
// has no trigger and so never enters the queue.
constexpr char kRtHourly[] = R"(actions:
  definitions:
    - id: report
      run: echo report
      enabled: true
      triggers:
        - schedule:
            interval: 1h
            delay: 10m
    - id: manual
      run: echo manual
      enabled: true
)";

TEST_F(RunnerTest, IntervalWithDelayRunsFromItsDueTimes) {
  Start(kRtHourly);
  ASSERT_TRUE(WaitsFor(kRtNoon + 10 * kRtMinute));
  EXPECT_THAT(RunNames(), IsEmpty());
  // Thirty seconds late on purpose: the next due time must still be 13:10:00 and not 13:10:30.
  clock_->Set(kRtNoon + 10 * kRtMinute + 30 * kRtSecond);
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 1; }));
  // Due an interval after the last due time, not after the run.
  ASSERT_TRUE(WaitsFor(kRtNoon + 70 * kRtMinute));
  clock_->Set(kRtNoon + 70 * kRtMinute);
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 2; }));
  EXPECT_THAT(RunNames(),
              ElementsAre("report.schedule.1h+10m", "report.schedule.1h+10m"));
  // LoopPass logs before it starts the work, so once the second run is recorded this text is
  // there.
  EXPECT_THAT(log_.text(),
              HasSubstr("Posting item report.schedule.1h+10m to execute at "
                        "2026-01-01 13:10:00"));
  EXPECT_THAT(log_.text(),
              HasSubstr("Executing action report.schedule.1h+10m"));
}

TEST_F(RunnerTest, RunsLongerThanTheIntervalFollowEachOtherWithoutOverlap) {
  Start(R"(actions:
  definitions:
    - id: slow
      run: sleep 90
      enabled: true
      triggers:
        - schedule: 1m
)",
        [this](const std::string&) { clock_->Advance(90 * kRtSecond); });
  // Each run moves the clock 90 seconds against an interval of 60, so the next run is overdue when
  // one returns and the test need not advance the time.
  ASSERT_TRUE(RtEventually([&] { return RunCount() >= 3; }));
  const std::vector<RtRun> runs = Runs();
  // Each starts when the one before returned: overdue runs start at once.
  EXPECT_EQ(runs[0].at, kRtNoon);
  // The first run queued its successor for 12:01 and returned at 12:01:30, when that one starts.
  // This queues 12:02, and the third starts on the second's return at 12:03.
  EXPECT_EQ(runs[1].at, kRtNoon + 90 * kRtSecond);
  EXPECT_EQ(runs[2].at, kRtNoon + 180 * kRtSecond);
}

TEST_F(RunnerTest, ChangeWhileWaitingTakesEffectWhenTheWaitEnds) {
  Start(R"(actions:
  definitions:
    - id: job
      run: echo job
      enabled: true
      triggers:
        - schedule:
            interval: 2h
            delay: 1h
)");
  ASSERT_TRUE(WaitsFor(kRtNoon + kRtHour));
  // Moved before the change, because the new schedule has no delay and its first run is due at the
  // clock's reading, 12:05.
  clock_->Set(kRtNoon + 5 * kRtMinute);
  Rewrite(R"(actions:
  definitions:
    - id: job
      run: echo job
      enabled: true
      triggers:
        - schedule: 30m
)");
  runner_->OnChanged();
  EXPECT_THAT(log_.text(), HasSubstr("Config file changed, rebuilding DAG"));
  ASSERT_EQ(runner_->queue()->TopDue(), kRtNoon + 5 * kRtMinute);
  // The loop still waits for the old earliest time.
  clock_->Set(kRtNoon + 30 * kRtMinute);
  // The fake clock's waits last about a millisecond, so a loop that wanted to run something by
  // 12:30 would have had many chances.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(RunNames(), IsEmpty());
  clock_->Set(kRtNoon + kRtHour);
  // The 12:05 item runs when the wait ends; its successor (12:35) is overdue
  // then, so it follows at once; the next is due half an hour later.
  ASSERT_TRUE(WaitsFor(kRtNoon + 90 * kRtMinute)) << log_.text();
  const std::vector<RtRun> runs = Runs();
  // On taking the 12:05 item at 13:00, NextDue raises the overdue 12:35 to 13:00. The run after
  // that counts from 13:00, which gives the 13:30 awaited above; counting from 12:35 would give
  // 13:05.
  ASSERT_EQ(runs.size(), 2u);
  for (const RtRun& run : runs) {
    EXPECT_EQ(run.name, "job.schedule.30m");
    EXPECT_EQ(run.at, kRtNoon + kRtHour);
  }
}

TEST_F(RunnerTest, ChangeToALaterQueueRunsNothingAtTheOldTime) {
  Start(R"(actions:
  definitions:
    - id: job
      run: echo job
      enabled: true
      triggers:
        - schedule:
            interval: 1h
            delay: 1h
)");
  ASSERT_TRUE(WaitsFor(kRtNoon + kRtHour));
  clock_->Set(kRtNoon + 5 * kRtMinute);
  Rewrite(R"(actions:
  definitions:
    - id: later
      run: echo later
      enabled: true
      triggers:
        - schedule: 0 0 14 * * *
)");
  {
    // OnChanged computes the first due times on the calling thread, so the zone is needed just for
    // this call; 14:00 then means 14:00 UTC.
    RtScopedZone zone("UTC");
    runner_->OnChanged();
  }
  // The old wait ends here, but the pass takes the current queue, whose item is due at 14:00.
  // PopDue returns nothing and the next pass waits for that time.
  clock_->Set(kRtNoon + kRtHour);
  ASSERT_TRUE(WaitsFor(kRtNoon + 2 * kRtHour));
  EXPECT_THAT(RunNames(), IsEmpty());
}

TEST_F(RunnerTest, CronInALocalZoneLogsItsDueTimeInUtc) {
  // Set before Start, because the loop thread reads the cron expression as soon as the runner
  // exists.
  RtScopedZone zone("RTZ-2");
  clock_->Set(kRtNoon - 12 * kRtHour);  // 02:00 local
  Start(R"(actions:
  definitions:
    - id: nightly
      run: echo nightly
      enabled: true
      triggers:
        - schedule: 0 0 3 * * *
)");
  ASSERT_TRUE(WaitsFor(kRtNoon - 11 * kRtHour));
  clock_->Set(kRtNoon - 11 * kRtHour);
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 1; }));
  EXPECT_THAT(log_.text(),
              HasSubstr("Posting item nightly.schedule.0 0 3 * * * to execute "
                        "at 2026-01-01 01:00:00"));
  // The next one, a day later.
  EXPECT_EQ(runner_->queue()->TopDue(), kRtNoon + 13 * kRtHour);
}

TEST_F(RunnerTest, CronWithoutANextTimeIsNotQueuedAgain) {
  Start(R"(actions:
  definitions:
    - id: never
      run: echo never
      enabled: true
      triggers:
        - schedule: 0 0 0 30 FEB *
    - id: hourly
      run: echo hourly
      enabled: true
      triggers:
        - schedule: 1h
)");
  // The hourly action has no delay and is due at once. The loop sets up all schedules before its
  // first pass, so the warning about the other action is already logged.
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 1; }));
  EXPECT_THAT(log_.text(),
              HasSubstr("Schedule of never.schedule.0 0 0 30 FEB * has no next "
                        "time; not scheduling it"));
  // Only the hourly action waits; the loop sleeps until it is due.
  ASSERT_TRUE(WaitsFor(kRtNoon + kRtHour));
  EXPECT_EQ(runner_->queue()->size(), 1u);
  EXPECT_THAT(RunNames(), ElementsAre("hourly.schedule.1h"));
}

TEST_F(RunnerTest, ABrokenScheduledActionDoesNotStopTheOthers) {
  Start(R"(actions:
  definitions:
    - id: broken
      run: echo broken
      packages_file: missing-packages.txt
      enabled: true
      triggers:
        - schedule: 1h
    - id: fine
      run: echo fine
      enabled: true
      triggers:
        - schedule: 1h
)");
  // The broken action comes first in the configuration, and the one after it must still be queued
  // and run.
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 1; }));
  EXPECT_THAT(RunNames(), ElementsAre("fine.schedule.1h"));
  EXPECT_THAT(log_.text(), HasSubstr("Could not schedule broken.schedule.1h"));
}

TEST_F(RunnerTest, FailingRunsKeepTheLoopAndTheScheduleGoing) {
  // Shared with the runner's thread, which may still run after the body ends.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Start(R"(actions:
  definitions:
    - id: flaky
      run: exit 1
      enabled: true
      triggers:
        - schedule: 1m
)",
        [calls](const std::string&) {
          const int call = ++*calls;
          // The two throws reach different handlers in RunActions: this one the handler that logs
          // what(), the next one the handler for everything else.
          if (call == 1) throw std::runtime_error("first run broke");
          if (call == 2) throw 42;  // not even a std::exception
        });
  for (int i = 1; i <= 3; ++i) {
    // A run is counted before it throws, and its successor is queued by then. Advancing one minute
    // therefore makes exactly one more run due.
    ASSERT_TRUE(
        RtEventually([&] { return RunCount() == static_cast<size_t>(i); }));
    clock_->Advance(kRtMinute);
  }
  EXPECT_THAT(log_.text(), HasSubstr("first run broke"));
}

TEST_F(RunnerTest, AddToQueueKeepsOneItemPerName) {
  Start(kRtHourly);
  // A queue of its own, which the loop does not look at, so nothing is taken from it during the
  // test.
  auto queue = std::make_shared<ActionQueue>();
  ActionRunContext run = MakeRun("manual");
  runner_->AddToQueue(queue, run, kRtNoon + kRtHour);
  runner_->AddToQueue(queue, run, kRtNoon);
  EXPECT_EQ(queue->size(), 1u);
  // The second call asked for 12:00, but the name was taken, so the item stays due at 13:00.
  EXPECT_EQ(queue->TopDue(), kRtNoon + kRtHour);
}

TEST_F(RunnerTest, NoScheduleWakesEverySecond) {
  Start(R"(actions:
  definitions:
    - id: manual
      run: echo manual
      enabled: true
)");
  ASSERT_TRUE(WaitsFor(kRtNoon + kRtSecond));
  // This ends the idle wait. The pass finds nothing to pop, and the next one sets its wake time a
  // second after the new reading.
  clock_->Advance(kRtSecond);
  ASSERT_TRUE(WaitsFor(kRtNoon + 2 * kRtSecond));
  EXPECT_THAT(RunNames(), IsEmpty());
}

TEST_F(RunnerTest, DestroyingTheRunnerWaitsForTheRunningAction) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  Start(R"(actions:
  definitions:
    - id: busy
      run: echo busy
      enabled: true
      triggers:
        - schedule: 1h
)",
        [&](const std::string&) {
          while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished.store(true);
        });
  // The run is recorded before it starts to block, so a count of one means the action is in
  // progress.
  ASSERT_TRUE(RtEventually([&] { return RunCount() == 1; }));
  std::atomic<bool> destroyed{false};
  // The runner's destructor blocks until the run returns, so it needs its own thread while the
  // test checks on it and then releases the run.
  std::thread destroyer([&] {
    runner_.reset();
    destroyed.store(true);
  });
  // Gives the destroyer time to reach the join; a destructor that did not wait would have set the
  // flag by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  release.store(true);
  destroyer.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace torvy::cli::actions
