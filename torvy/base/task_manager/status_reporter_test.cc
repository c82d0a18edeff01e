/*
 * Drives a StatusReporter through its public calls and checks the snapshots it hands back, either
 * field by field or as whole messages with EqualsProto. WaitForStatus(0) serves as the plain read,
 * since it returns without waiting. The timing cases run a second thread that repeats its call
 * until the waiter has returned, so they do not depend on which thread gets going first. Where an
 * early return is expected the margin is wide: a wait that could last 60 s has to end within 30 s.
 */
#include "torvy/base/task_manager/status_reporter.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::base {
namespace {

using proto::v1::ExecutionStatus;
using proto::v1::JOB_TYPE_CHECK_FILE;
using proto::v1::JOB_TYPE_PREPARE;
using proto::v1::STATUS_DONE;
using proto::v1::STATUS_NOT_STARTED;
using proto::v1::STATUS_RUNNING;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// A parse error is reported with the text but does not stop the test, so the comparison that
// follows still runs on whatever was parsed.
ExecutionStatus ParseStatus(const std::string& text) {
  ExecutionStatus status;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &status))
      << text;
  return status;
}

MATCHER_P(EqualsProto, expected, "") {
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  // Has to be set up before Compare(), which fills `diff` as it walks the messages; the text then
  // explains a failed match. Blocks and jobs are map fields, so their order in the expected text
  // does not matter.
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(expected, arg)) return true;
  *result_listener << diff;
  return false;
}

// Both keys file under the block "lint", so their weights add up in the same block counters.
const StatusKey kLint{"lint", "eslint", std::nullopt};
const StatusKey kFormat{"lint", "prettier", std::nullopt};

// Weights 1 + 1 + 3 give total 5, split into 2 for "lint" and 3 for "prepare". Only the finished
// eslint job counts, so finished is 1; STATUS_RUNNING adds nothing. The job "node" shows no status
// of its own because its key has a sub-task, and the status is stored there.
TEST(StatusReporterTest, KeepsTheRecordOfJobsSubTasksAndWeightedProgress) {
  StatusReporter reporter;
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", {"a.js", "b.js"}, 1);
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kFormat, "prettier", 1);
  const StatusKey download{"prepare", "node", "download"};
  reporter.AddJob(JOB_TYPE_PREPARE, download, "node 18", {"node.tar.gz"}, 3);
  reporter.SetStatus(kLint, STATUS_RUNNING);
  reporter.SetStatus(kLint, STATUS_DONE);
  reporter.SetStatus(download, STATUS_RUNNING);

  EXPECT_THAT(reporter.WaitForStatus(0), EqualsProto(ParseStatus(R"pb(
                finished: 1
                total: 5
                blocks {
                  key: "lint"
                  value {
                    finished: 1
                    total: 2
                    jobs {
                      key: "eslint"
                      value {
                        name: "eslint"
                        status: STATUS_DONE
                        type: JOB_TYPE_CHECK_FILE
                        paths: [ "a.js", "b.js" ]
                      }
                    }
                    jobs {
                      key: "prettier"
                      value {
                        name: "prettier"
                        status: STATUS_NOT_STARTED
                        type: JOB_TYPE_CHECK_FILE
                      }
                    }
                  }
                }
                blocks {
                  key: "prepare"
                  value {
                    total: 3
                    jobs {
                      key: "node"
                      value {
                        name: "node 18"
                        type: JOB_TYPE_PREPARE
                        sub_tasks { key: "download" value: STATUS_RUNNING }
                        paths: "node.tar.gz"
                      }
                    }
                  }
                }
              )pb")));
}

TEST(StatusReporterTest, AddJobWhilePendingOrRunningFailsAndChangesNothing) {
  const StatusKey sub_task_key{"prepare", "node", "download"};
  const struct {
    StatusKey key;
    proto::v1::Status status;
    std::string expression;
  } cases[] = {
      {kLint, STATUS_NOT_STARTED, "group_key.status() != STATUS_NOT_STARTED"},
      {kLint, STATUS_RUNNING, "group_key.status() != STATUS_RUNNING"},
      {sub_task_key, STATUS_NOT_STARTED, "sub_task != STATUS_NOT_STARTED"},
      {sub_task_key, STATUS_RUNNING, "sub_task != STATUS_RUNNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    StatusReporter reporter;
    reporter.AddJob(JOB_TYPE_PREPARE, c.key, "first", {"x"}, 1);
    // STATUS_NOT_STARTED needs no step of its own, as AddJob has just set it.
    if (c.status == STATUS_RUNNING) reporter.SetStatus(c.key, STATUS_RUNNING);
    const ExecutionStatus before = reporter.WaitForStatus(0);

    EXPECT_THAT(
        [&] {
          // Type, name, path and weight all differ from the first call, so a partial write of any
          // of them would show up in the comparison with `before`.
          reporter.AddJob(JOB_TYPE_CHECK_FILE, c.key, "second", {"y"}, 4);
        },
        ThrowsMessage<GslException>(
            HasSubstr("Postcondition failure: " + c.expression + " (")));
    EXPECT_THAT(reporter.WaitForStatus(0), EqualsProto(before));
  }
}

// The total takes both weights, 1 + 5 = 6, but each finish counts the stored first weight of 1, so
// finished goes from 1 to 2 and not to 6.
TEST(StatusReporterTest, KeyAddedAgainAfterDoneKeepsItsFirstWeight) {
  StatusReporter reporter;
  reporter.AddJob(JOB_TYPE_PREPARE, kLint, "eslint", 1);
  reporter.SetStatus(kLint, STATUS_DONE);
  reporter.AddJob(JOB_TYPE_PREPARE, kLint, "eslint again", 5);

  ExecutionStatus status = reporter.WaitForStatus(0);
  EXPECT_EQ(status.total(), 6);
  EXPECT_EQ(status.finished(), 1);
  EXPECT_EQ(status.blocks().at("lint").jobs().at("eslint").name(),
            "eslint again");

  reporter.SetStatus(kLint, STATUS_RUNNING);
  reporter.SetStatus(kLint, STATUS_DONE);
  status = reporter.WaitForStatus(0);
  EXPECT_EQ(status.finished(), 2);
  EXPECT_EQ(status.blocks().at("lint").finished(), 2);
}

// Progress above 100 % (or wrapped counters) would show nonsense to users.
TEST(StatusReporterTest, FinishedNeverExceedsTotal) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string name;
    std::function<void(StatusReporter&)> steps;
    uint64_t finished;
    uint64_t total;
  } cases[] = {
      {"done reported twice counts once",
       [](StatusReporter& r) {
         // The second STATUS_DONE finds STATUS_DONE as the previous status and adds nothing: 1 of
         // 2 remains.
         r.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 1);
         r.AddJob(JOB_TYPE_CHECK_FILE, kFormat, "prettier", 1);
         r.SetStatus(kLint, STATUS_DONE);
         r.SetStatus(kLint, STATUS_DONE);
       },
       1, 2},
      {"first weight larger than the weight added again",
       [](StatusReporter& r) {
         // The total becomes 5 + 1 = 6. The second finish adds the first weight again, 5 + 5 = 10,
         // and the cap brings it down to 6.
         r.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 5);
         r.SetStatus(kLint, STATUS_DONE);
         r.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 1);
         r.SetStatus(kLint, STATUS_DONE);
       },
       6, 6},
      {"huge weights saturate instead of wrapping",
       [](StatusReporter& r) {
         // The total would wrap to 1 at kMax + 2 and stays at kMax instead. Finished reaches kMax
         // with the first job, and adding 2 leaves it there.
         r.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", kMax);
         r.AddJob(JOB_TYPE_CHECK_FILE, kFormat, "prettier", 2);
         r.SetStatus(kLint, STATUS_DONE);
         r.SetStatus(kFormat, STATUS_DONE);
       },
       kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReporter reporter;
    c.steps(reporter);
    const ExecutionStatus status = reporter.WaitForStatus(0);
    EXPECT_EQ(status.finished(), c.finished);
    EXPECT_EQ(status.total(), c.total);
    // The cases use the block "lint" alone, so its counters must equal those of the whole record.
    // This covers the separate cap and saturation of the block.
    EXPECT_EQ(status.blocks().at("lint").finished(), c.finished);
    EXPECT_EQ(status.blocks().at("lint").total(), c.total);
  }
}

// SetStatus creates the job and stores the status before it looks up the weight, so the status
// remains after the throw while the counters stay at 0.
TEST(StatusReporterTest, DoneForAKeyNeverAddedThrowsAndKeepsTheStatus) {
  StatusReporter reporter;
  EXPECT_THROW(reporter.SetStatus(kLint, STATUS_DONE), std::out_of_range);
  const ExecutionStatus status = reporter.WaitForStatus(0);
  EXPECT_EQ(status.blocks().at("lint").jobs().at("eslint").status(),
            STATUS_DONE);
  EXPECT_EQ(status.finished(), 0);
}

TEST(StatusReporterTest, SetJobNameRenamesJobsOnly) {
  StatusReporter reporter;
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", {"a.js"}, 1);
  reporter.SetStatus(kLint, STATUS_RUNNING);
  // A snapshot is a copy, so it can be edited into the expected record: only the name may differ
  // after the rename, not status, paths or counters.
  ExecutionStatus expected = reporter.WaitForStatus(0);

  reporter.SetJobName(kLint, "eslint 8.1");
  (*(*expected.mutable_blocks())["lint"].mutable_jobs())["eslint"].set_name(
      "eslint 8.1");
  EXPECT_THAT(reporter.WaitForStatus(0), EqualsProto(expected));

  EXPECT_THAT(
      [&] {
        // The job exists, so it is the sub-task in the key that makes the call fail. The check
        // comes before any write, hence the unchanged record below.
        reporter.SetJobName({"lint", "eslint", "batch 1"}, "other");
      },
      ThrowsMessage<GslException>(
          HasSubstr("Postcondition failure: !key.subtask (")));
  EXPECT_THAT(reporter.WaitForStatus(0), EqualsProto(expected));
}

TEST(StatusReporterTest, WaitForStatusWaitsForTheNextChangeOrTheTimeLimit) {
  using Clock = std::chrono::steady_clock;
  StatusReporter reporter;
  // Changes before the call do not end the wait.
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 1);

  auto start = Clock::now();
  EXPECT_EQ(reporter.WaitForStatus(0).total(), 1);
  start = Clock::now();
  // Nothing changes during this call, so it has to use up the full 100 ms and still return the
  // record.
  EXPECT_EQ(reporter.WaitForStatus(100).total(), 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));

  // The change must come while the call waits, which a fixed delay cannot
  // promise on a busy machine: keep changing until the call has returned.
  std::atomic<bool> returned = false;
  std::thread changer([&] {
    while (!returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Setting the same status again still counts as a change, so whichever of these calls falls
      // into the wait ends it.
      reporter.SetStatus(kLint, STATUS_RUNNING);
    }
  });
  start = Clock::now();
  const ExecutionStatus status = reporter.WaitForStatus(60'000);
  // Set before join(), because the other thread loops until it sees this flag.
  returned = true;
  changer.join();
  EXPECT_EQ(status.blocks().at("lint").jobs().at("eslint").status(),
            STATUS_RUNNING);
  // Half the 60 s limit: far more than a slow machine needs, yet short enough to show that the
  // change ended the wait and not the timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// A stop flag set while the call waits ends the wait at once, without any
// change of the record; a flag already set ends it before waiting.
TEST(StatusReporterTest, WaitEndsWhenTheStopFlagIsSetAndWoken) {
  using Clock = std::chrono::steady_clock;
  StatusReporter reporter;
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 1);
  std::atomic<bool> stop = false;
  std::atomic<bool> returned = false;
  std::thread stopper([&] {
    // Waking before the waiter waits must not be lost either: keep waking.
    stop = true;
    while (!returned) {
      reporter.Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = Clock::now();
  // Being stopped is no error: the caller still gets the current snapshot, here with total 1.
  EXPECT_EQ(reporter.WaitForStatus(60'000, stop).total(), 1);
  returned = true;
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  uint64_t shown = 0;
  // `stop` is still true, so the condition holds at the first check and neither call sleeps. With
  // `shown` at 0 the whole record comes back.
  EXPECT_EQ(reporter.WaitForChanges(60'000, stop, shown).total(), 1);
  reporter.WaitForStop(60'000, stop);
}

// Changes do not end a wait for the stop flag; the flag or the time limit
// does.
TEST(StatusReporterTest, WaitForStopIgnoresChanges) {
  using Clock = std::chrono::steady_clock;
  StatusReporter reporter;
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", 1);
  const std::atomic<bool> never = false;
  std::atomic<bool> returned = false;
  std::thread changer([&] {
    while (!returned) {
      // Each call wakes the waiters for changes, about every 5 ms. If WaitForStop reacted to them,
      // it would return long before its 300 ms are over.
      reporter.SetStatus(kLint, STATUS_RUNNING);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  reporter.WaitForStop(300, never);
  returned = true;
  changer.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

// A reader sees the whole record first, then only the jobs changed since
// its last look with whole counters, and the whole record again after a
// reset.
TEST(StatusReporterTest, WaitForChangesSendsOnlyChangedJobs) {
  StatusReporter reporter;
  const std::atomic<bool> stop = false;
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kLint, "eslint", {"a.js"}, 1);
  reporter.AddJob(JOB_TYPE_CHECK_FILE, kFormat, "prettier", {"b.js"}, 2);
  // The two AddJob calls bring the generation to 2, and the first read stores that number here.
  // The finish of prettier is change 3, so the next read sends prettier (3 > 2) and leaves out
  // eslint (1).
  uint64_t shown = 0;
  ExecutionStatus first = reporter.WaitForChanges(0, stop, shown);
  EXPECT_FALSE(first.changes_only());
  EXPECT_THAT(first, EqualsProto(reporter.WaitForStatus(0)));

  reporter.SetStatus(kFormat, STATUS_DONE);
  EXPECT_THAT(reporter.WaitForChanges(0, stop, shown),
              EqualsProto(ParseStatus(R"pb(
                changes_only: true
                finished: 2
                total: 3
                blocks {
                  key: "lint"
                  value {
                    finished: 2
                    total: 3
                    jobs {
                      key: "prettier"
                      value {
                        name: "prettier"
                        status: STATUS_DONE
                        type: JOB_TYPE_CHECK_FILE
                        paths: [ "b.js" ]
                      }
                    }
                  }
                })pb")));

  // Nothing changed: counters only.
  ExecutionStatus idle = reporter.WaitForChanges(0, stop, shown);
  // The block "lint" is still listed with its counters although none of its jobs changed, which is
  // why the lookup below succeeds.
  EXPECT_TRUE(idle.changes_only());
  EXPECT_EQ(idle.finished(), 2);
  EXPECT_TRUE(idle.blocks().at("lint").jobs().empty());

  // A second reader has its own view.
  uint64_t other = 0;
  // The mark belongs to the caller, so a new one starting at 0 gets the whole record, whatever the
  // first reader has seen.
  EXPECT_FALSE(reporter.WaitForChanges(0, stop, other).changes_only());

  reporter.Reset();
  reporter.AddJob(JOB_TYPE_PREPARE, kLint, "again", 1);
  // The reader's mark is 3 and the reset was change 4, so it gets the whole record even though a
  // job was added after the reset.
  ExecutionStatus after_reset = reporter.WaitForChanges(0, stop, shown);
  EXPECT_FALSE(after_reset.changes_only());
  EXPECT_THAT(after_reset, EqualsProto(reporter.WaitForStatus(0)));
  // Only the job added after the reset is left; prettier went with the old run.
  EXPECT_EQ(after_reset.blocks().at("lint").jobs().size(), 1u);
}

// Thread and job number make each key unique, so no AddJob meets a pending job, while the threads
// still compete for two shared blocks. Any lost update would leave the final counters short.
TEST(StatusReporterTest, CountsEveryJobOfConcurrentReporters) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 500;
  StatusReporter reporter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reporter, t] {
      for (int j = 0; j < kJobs; ++j) {
        const StatusKey key{"group" + std::to_string(t % 2),
                            "job" + std::to_string(t) + "." + std::to_string(j),
                            std::nullopt};
        reporter.AddJob(JOB_TYPE_CHECK_FILE, key, "job", 2);
        reporter.SetStatus(key, STATUS_RUNNING);
        reporter.SetStatus(key, STATUS_DONE);
      }
    });
  }
  std::thread reader([&reporter] {
    for (int i = 0; i < 50; ++i) {
      const ExecutionStatus status = reporter.WaitForStatus(1);
      // Both counters come from one snapshot copied under the lock, so the comparison holds at any
      // moment of the run. A failed ASSERT leaves only this lambda, and the thread can still be
      // joined.
      ASSERT_LE(status.finished(), status.total());
    }
  });
  for (auto& thread : threads) thread.join();
  reader.join();

  const ExecutionStatus status = reporter.WaitForStatus(0);
  // 8 threads with 500 jobs of weight 2 make 8000. The four even-numbered threads write to group0,
  // which gives it 4 * 500 = 2000 jobs.
  EXPECT_EQ(status.total(), 2 * kThreads * kJobs);
  EXPECT_EQ(status.finished(), 2 * kThreads * kJobs);
  EXPECT_EQ(status.blocks().at("group0").jobs_size(), kThreads / 2 * kJobs);
}

}  // namespace
}  // namespace torvy::base
