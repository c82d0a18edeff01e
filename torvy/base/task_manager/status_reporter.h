// Progress of task-manager work: a StatusReporter keeps one
// torvy.proto.v1.ExecutionStatus record (blocks of jobs with weighted
// finished/total counters) that services stream to their clients. It is not
// a renderer; drawing the record is the client's business.
//
// The generated proto stays out of this header: callers that read the record
// or name enum values include "torvy/proto/v1/status.pb.h".
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::proto::v1 {
enum Status : int;
enum JobType : int;
class ExecutionStatus;
}  // namespace torvy::proto::v1

namespace torvy::base {

// Where a task's progress is filed: `group` selects the block, `job` the job
// in it, and `subtask`, when present, one sub-task of that job.
struct StatusKey {
  std::string group = {};
  std::string job = {};
  std::optional<std::string> subtask = {};

  bool operator==(const StatusKey&) const = default;

  template <typename H>
  friend H AbslHashValue(H h, const StatusKey& key) {
    return H::combine(std::move(h), key.group, key.job, key.subtask);
  }
};

// What task managers report to. Implementations must be thread-safe: worker
// threads call them concurrently.
class AbstractStatusReporter {
 public:
  virtual ~AbstractStatusReporter();

  // Records `status` for the key; STATUS_DONE counts the key's weight as
  // finished.
  virtual void SetStatus(const StatusKey& key, proto::v1::Status status) = 0;

  // Sets the display name of the job of a key without sub-task.
  virtual void SetJobName(const StatusKey& key, std::string name) = 0;

  // Announces a job or sub-task as STATUS_NOT_STARTED and adds `weight` to
  // the totals. A key may be announced again only once it is done.
  virtual void AddJob(proto::v1::JobType type, const StatusKey& key,
                      std::string_view name,
                      const std::vector<std::string>& paths,
                      uint64_t weight) = 0;

  void AddJob(proto::v1::JobType type, const StatusKey& key,
              std::string_view name, uint64_t weight) {
    AddJob(type, key, name, {}, weight);
  }
};

// For work nobody watches: every operation does nothing.
class NullStatusReporter final : public AbstractStatusReporter {
 public:
  void SetStatus(const StatusKey&, proto::v1::Status) override {}
  void SetJobName(const StatusKey&, std::string) override {}
  void AddJob(proto::v1::JobType, const StatusKey&, std::string_view,
              const std::vector<std::string>&, uint64_t) override {}
  using AbstractStatusReporter::AddJob;
};

// The reporter whose record daemon services stream. Progress never goes
// above 100 %: a key's weight is counted as finished once per run (a repeated
// STATUS_DONE counts nothing), finished counters never exceed their totals,
// and the counters saturate instead of wrapping.
class StatusReporter final : public AbstractStatusReporter {
 public:
  StatusReporter();
  ~StatusReporter() override;

  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  void SetStatus(const StatusKey& key, proto::v1::Status status) override;
  void SetJobName(const StatusKey& key, std::string name) override;
  void AddJob(proto::v1::JobType type, const StatusKey& key,
              std::string_view name, const std::vector<std::string>& paths,
              uint64_t weight) override;
  using AbstractStatusReporter::AddJob;

  // WaitForStatus()
  //
  // With `wait_ms` > 0, waits for the next change or `wait_ms` milliseconds,
  // whichever comes first (a change before the call does not count); then
  // returns a snapshot of the record. With `wait_ms` <= 0 returns the
  // snapshot at once.
  proto::v1::ExecutionStatus WaitForStatus(int64_t wait_ms);

  // The same, but also returns once `stop` is true; whoever sets it calls
  // Wake() afterwards, so a stream ends as soon as its work does instead of
  // at the end of the wait.
  proto::v1::ExecutionStatus WaitForStatus(int64_t wait_ms,
                                           const std::atomic<bool>& stop);

  // Wakes every waiter to re-check its stop flag.
  void Wake();

  // Waits until `stop` is true (see Wake()) or `wait_ms` milliseconds have
  // passed, whatever changes meanwhile: spaces out the cycles of a reader
  // whose every cycle costs work in proportion to the whole run.
  void WaitForStop(int64_t wait_ms, const std::atomic<bool>& stop);

  // WaitForChanges()
  //
  // Waits as WaitForStatus(wait_ms, stop), then returns what changed since
  // the record a reader last saw, `shown` (0 before its first call; updated
  // here): the whole record when the reader saw none or the record was reset
  // since, else one with `changes_only` set, whole counters and only the
  // jobs changed since.
  proto::v1::ExecutionStatus WaitForChanges(int64_t wait_ms,
                                            const std::atomic<bool>& stop,
                                            uint64_t& shown);

  // Reset()
  //
  // Clears the record for a new run: no blocks, finished and total 0.
  void Reset();

 private:
  // Must hold mutex_. Wakes WaitForStatus callers; `key`'s job is marked
  // changed.
  void NotifyChanged();
  void NotifyChanged(const StatusKey& key);

  // The weight each key was first announced with.
  absl::flat_hash_map<StatusKey, uint64_t> weights_;
  std::unique_ptr<proto::v1::ExecutionStatus> status_;
  // Counts changes, so a waiter can tell a change from a spurious wake-up.
  uint64_t generation_ = 0;
  // The generation of each job's (group, job) last change, and of the last
  // reset.
  absl::flat_hash_map<std::pair<std::string, std::string>, uint64_t>
      job_generations_;
  uint64_t reset_generation_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // WaitForStop() waits here: job changes, which wake changed_ thousands
  // of times a run, do not concern it.
  std::condition_variable stopped_;
};

// DoneOnExit
//
// Sets `done` and wakes the reporter's waiters when it goes out of scope, on
// every way out of a worker, so that a stream waiting on the reporter ends
// with the work instead of at the end of its wait.
class DoneOnExit {
 public:
  DoneOnExit(std::atomic<bool>& done, StatusReporter& reporter)
      : done_(done), reporter_(reporter) {}
  ~DoneOnExit() {
    done_ = true;
    reporter_.Wake();
  }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  std::atomic<bool>& done_;
  StatusReporter& reporter_;
};

}  // namespace torvy::base
