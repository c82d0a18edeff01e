/*
 * Keeps the progress record under one mutex and lets readers block until it changes. Writers reach
 * their job through JobOf and finish with NotifyChanged, which raises generation_ and wakes the
 * waiters; a reader notes the generation at which it starts and sleeps until that number moves.
 * WaitForChanges also compares per-job generations with the reader's own mark, so that only newer
 * jobs are sent. AddJob has to come before a key's STATUS_DONE, because it stores the weight that
 * SetStatus counts as finished.
 */
#include "torvy/base/task_manager/status_reporter.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "torvy/base/exceptions.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::base {
namespace {

using proto::v1::STATUS_DONE;
using proto::v1::STATUS_NOT_STARTED;
using proto::v1::STATUS_RUNNING;

// Saturates instead of wrapping, so a huge weight cannot make the totals
// small again.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // Compares a with the room left above b, because a + b could wrap before it is checked: with b =
  // 2 and a at the maximum, a exceeds maximum - 2 and the maximum is returned.
  return a > std::numeric_limits<uint64_t>::max() - b
             ? std::numeric_limits<uint64_t>::max()
             : a + b;
}

// Both map lookups insert a default entry for an unknown key, so asking for a job creates it. The
// references point into `status`, so callers keep mutex_ locked while they use them.
proto::v1::Job& JobOf(proto::v1::ExecutionStatus& status, const StatusKey& key,
                      proto::v1::JobBlock** block = nullptr) {
  auto& found_block = (*status.mutable_blocks())[key.group];
  if (block != nullptr) *block = &found_block;
  return (*found_block.mutable_jobs())[key.job];
}

}  // namespace

AbstractStatusReporter::~AbstractStatusReporter() = default;

StatusReporter::StatusReporter()
    : status_(std::make_unique<proto::v1::ExecutionStatus>()) {}

// Defined here, where ExecutionStatus is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
StatusReporter::~StatusReporter() = default;

void StatusReporter::AddJob(proto::v1::JobType type, const StatusKey& key,
                            std::string_view name,
                            const std::vector<std::string>& paths,
                            uint64_t weight) {
  std::lock_guard lock(mutex_);
  proto::v1::JobBlock* block = nullptr;
  auto& job = JobOf(*status_, key, &block);
  // Announcing a key again is fine once its previous run is done, never
  // while it is pending or running.
  if (key.subtask) {
    auto& sub_task = (*job.mutable_sub_tasks())[*key.subtask];
    // An entry the lookup has just created holds the enum's default, which passes both checks. A
    // failed check throws before any of the writes below.
    POSTCONDITION(sub_task != STATUS_NOT_STARTED);
    POSTCONDITION(sub_task != STATUS_RUNNING);
    sub_task = STATUS_NOT_STARTED;
  } else {
    const auto& group_key = job;
    POSTCONDITION(group_key.status() != STATUS_NOT_STARTED);
    POSTCONDITION(group_key.status() != STATUS_RUNNING);
    job.set_status(STATUS_NOT_STARTED);
  }
  job.set_name(std::string(name));
  for (const auto& path : paths) job.add_paths(path);
  job.set_type(type);
  // A key announced before keeps its old weight here, while the totals below grow by the new one.
  weights_.try_emplace(key, weight);
  status_->set_total(SaturatingAdd(status_->total(), weight));
  block->set_total(SaturatingAdd(block->total(), weight));
  NotifyChanged(key);
}

void StatusReporter::SetStatus(const StatusKey& key, proto::v1::Status status) {
  std::lock_guard lock(mutex_);
  proto::v1::JobBlock* block = nullptr;
  auto& job = JobOf(*status_, key, &block);
  proto::v1::Status previous;
  if (key.subtask) {
    auto& sub_task = (*job.mutable_sub_tasks())[*key.subtask];
    // Read before the overwrite: whether this call finishes work depends on the status being
    // replaced.
    previous = sub_task;
    sub_task = status;
  } else {
    previous = job.status();
    job.set_status(status);
  }
  // Only the step into STATUS_DONE finishes work; a repeated STATUS_DONE
  // would push progress past 100 %. A weight added again with a different
  // value could still overshoot, hence the caps.
  if (status == STATUS_DONE && previous != STATUS_DONE) {
    auto it = weights_.find(key);
    if (it == weights_.end()) {
      // The new status is already stored at this point, so waiters are told of it before the
      // throw.
      NotifyChanged(key);
      throw std::out_of_range("status key was never added as a job");
    }
    const uint64_t weight = it->second;
    status_->set_finished(
        std::min(SaturatingAdd(status_->finished(), weight), status_->total()));
    block->set_finished(
        std::min(SaturatingAdd(block->finished(), weight), block->total()));
  }
  NotifyChanged(key);
}

void StatusReporter::SetJobName(const StatusKey& key, std::string name) {
  POSTCONDITION(!key.subtask);
  std::lock_guard lock(mutex_);
  JobOf(*status_, key).set_name(std::move(name));
  NotifyChanged(key);
}

proto::v1::ExecutionStatus StatusReporter::WaitForStatus(int64_t wait_ms) {
  const std::atomic<bool> never = false;
  return WaitForStatus(wait_ms, never);
}

proto::v1::ExecutionStatus StatusReporter::WaitForStatus(
    int64_t wait_ms, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  if (wait_ms > 0) {
    const uint64_t start = generation_;
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                      [&] { return generation_ != start || stop.load(); });
  }
  return *status_;
}

void StatusReporter::WaitForStop(int64_t wait_ms,
                                 const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  stopped_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                    [&] { return stop.load(); });
}

void StatusReporter::Wake() {
  // Taking the lock orders the wake-up after a waiter's check of its flag.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
  stopped_.notify_all();
}

proto::v1::ExecutionStatus StatusReporter::WaitForChanges(
    int64_t wait_ms, const std::atomic<bool>& stop, uint64_t& shown) {
  std::unique_lock lock(mutex_);
  if (wait_ms > 0) {
    const uint64_t start = generation_;
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                      [&] { return generation_ != start || stop.load(); });
  }
  const uint64_t since = shown;
  shown = generation_;
  // A reset raises the generation, say from 4 to 5, so a reader whose mark is 4 gets the whole
  // record. A mark of 5 means that it has already seen the cleared one.
  if (since == 0 || since < reset_generation_) return *status_;
  proto::v1::ExecutionStatus changes;
  changes.set_changes_only(true);
  changes.set_finished(status_->finished());
  changes.set_total(status_->total());
  for (const auto& [name, block] : status_->blocks()) {
    proto::v1::JobBlock& out = (*changes.mutable_blocks())[name];
    out.set_group_name(block.group_name());
    out.set_finished(block.finished());
    out.set_total(block.total());
  }
  for (const auto& [job_key, generation] : job_generations_) {
    if (generation <= since) continue;
    // at() finds these entries because a job is marked changed only after JobOf has created it,
    // and Reset clears record and marks under one lock.
    const proto::v1::JobBlock& block = status_->blocks().at(job_key.first);
    (*(*changes.mutable_blocks())[job_key.first]
          .mutable_jobs())[job_key.second] = block.jobs().at(job_key.second);
  }
  return changes;
}

void StatusReporter::Reset() {
  std::lock_guard lock(mutex_);
  status_->Clear();
  job_generations_.clear();
  NotifyChanged();
  // Has to follow NotifyChanged: the earlier number would equal the mark of an up-to-date reader,
  // which would then be sent mere changes although its old jobs are gone.
  reset_generation_ = generation_;
}

void StatusReporter::NotifyChanged() {
  ++generation_;
  changed_.notify_all();
}

void StatusReporter::NotifyChanged(const StatusKey& key) {
  NotifyChanged();
  // The sub-task is left out of the mark, so a change to one sub-task sends its whole job again.
  job_generations_[{key.group, key.job}] = generation_;
}

}  // namespace torvy::base
