/*
 * Draws progress on a thread of its own while the callers' threads feed it. Update stores or
 * merges each status under status_mutex_, and RenderLoop redraws from that copy until the finished
 * streams reach the total, then draws a last frame and sets stopped_. With no_progress_ the same
 * thread instead reports long preparations on standard error, from what TrackPreparations noted.
 * Restart begins another round only once stopped_ is set.
 */
#include "torvy/cli/tui/progress_bar.h"

#include <fmt/format.h>

#include <cstdio>
#include <iterator>

#include "torvy/base/strings/strings.h"
#include "torvy/cli/tui/render_status.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::tui {
namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(200);
constexpr auto kCiRedrawPeriod = std::chrono::seconds(30);
// Work shorter than this is not worth a redraw.
constexpr auto kFirstRedraw = std::chrono::microseconds(500);
// Without the display: a preparation running this long is said, and again
// after each further period while it runs.
constexpr auto kSlowPreparation = std::chrono::seconds(5);
// Counted from the last message: a job running since 0 s is said at about 5 s and again at about
// 65 s.
constexpr auto kSlowPreparationAgain = std::chrono::seconds(60);

}  // namespace

ProgressBarProvider::ProgressBarProvider(std::uint64_t streams,
                                         std::string title, bool ci_progress,
                                         bool no_progress,
                                         std::shared_ptr<Terminal> terminal)
    : total_streams_(streams),
      title_(std::move(title)),
      ci_progress_(ci_progress),
      no_progress_(no_progress),
      terminal_(std::move(terminal)),
      start_(std::chrono::steady_clock::now()),
      status_(std::make_unique<proto::v1::ExecutionStatus>()) {
  // Comes last because the thread reads the other members at once.
  StartThread();
}

ProgressBarProvider::~ProgressBarProvider() {
  // Must precede the join, which would otherwise wait for streams that may not have ended.
  Finish();
  if (thread_.joinable()) thread_.join();
  WaitForStop();
}

void ProgressBarProvider::Restart() {
  std::unique_lock lock(stop_mutex_);
  // A running display is shared: a second stream joins it and leaves its counts alone.
  if (!stopped_) return;
  finished_streams_ = 0;
  total_streams_ = 1;
  stopped_ = false;
  frame_ = 0;
  start_ = std::chrono::steady_clock::now();
  erase_.clear();
  {
    std::unique_lock status_lock(status_mutex_);
    status_->Clear();
    extra_.clear();
  }
  // This join cannot deadlock on stop_mutex_: RenderLoop sets stopped_ under that mutex as its
  // last step, so the old thread no longer needs it. Without the join, assigning over a joinable
  // thread would terminate the program.
  if (thread_.joinable()) thread_.join();
  StartThread();
}

void ProgressBarProvider::Finish() {
  std::lock_guard lock(finish_mutex_);
  // Changed under finish_mutex_, so the render thread cannot miss the notification between testing
  // its predicate and going to sleep. EndStream does the same.
  finished_streams_ = total_streams_.load();
  finish_cv_.notify_all();
}

void ProgressBarProvider::WaitForStop() {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait(lock, [this] { return stopped_.load(); });
}

void ProgressBarProvider::Update(const proto::v1::ExecutionStatus& status,
                                 std::optional<Elements> extra) {
  // Nothing is drawn: the jobs of a large run need not be copied.
  if (no_progress_) {
    TrackPreparations(status);
    return;
  }
  std::unique_lock lock(status_mutex_);
  // Only the jobs named are replaced: with a and b shown, a change naming b keeps a as it was. The
  // finished and total counts are overwritten, not added up.
  if (status.changes_only()) {
    status_->set_finished(status.finished());
    status_->set_total(status.total());
    for (const auto& [name, block] : status.blocks()) {
      proto::v1::JobBlock& mine = (*status_->mutable_blocks())[name];
      mine.set_group_name(block.group_name());
      mine.set_finished(block.finished());
      mine.set_total(block.total());
      for (const auto& [job_name, job] : block.jobs()) {
        (*mine.mutable_jobs())[job_name] = job;
      }
    }
  } else {
    *status_ = status;
  }
  // No value keeps the earlier lines; an empty list removes them.
  if (extra) extra_ = std::move(*extra);
}

void ProgressBarProvider::TrackPreparations(
    const proto::v1::ExecutionStatus& status) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(slow_mutex_);
  // A whole status names every job still there; those it lacks are over.
  if (!status.changes_only()) {
    for (auto it = slow_jobs_.begin(); it != slow_jobs_.end();) {
      // Keys are built below as block key, separator, job key, and are split here again.
      const size_t colon = it->first.find('\x1f');
      const auto block = status.blocks().find(it->first.substr(0, colon));
      const bool present =
          block != status.blocks().end() &&
          block->second.jobs().contains(it->first.substr(colon + 1));
      it = present ? std::next(it) : slow_jobs_.erase(it);
    }
  }
  for (const auto& [group, block] : status.blocks()) {
    for (const auto& [key, job] : block.jobs()) {
      if (job.type() != proto::v1::JOB_TYPE_PREPARE) continue;
      const std::string name = group + '\x1f' + key;
      if (job.status() == proto::v1::STATUS_RUNNING) {
        const std::string shown =
            fmt::format("{}: {}", group, job.name().empty() ? key : job.name());
        // An entry already there is left alone, so repeated running statuses keep the first start
        // time.
        slow_jobs_.try_emplace(name, SlowJob{.shown = shown, .started = now});
      } else {
        slow_jobs_.erase(name);
      }
    }
  }
}

void ProgressBarProvider::SaySlowPreparations() {
  const auto now = std::chrono::steady_clock::now();
  std::string lines;
  {
    std::lock_guard lock(slow_mutex_);
    for (auto& [key, job] : slow_jobs_) {
      // A default time_point marks a job not yet said.
      const bool said = job.said != std::chrono::steady_clock::time_point{};
      if (now - job.started < kSlowPreparation ||
          (said && now - job.said < kSlowPreparationAgain)) {
        continue;
      }
      job.said = now;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - job.started);
      // The names come from the configuration: shown harmless.
      lines +=
          fmt::format("Still waiting for {} ({} s so far)\n",
                      base::HarmlessText(job.shown, false), seconds.count());
    }
  }
  if (lines.empty()) return;
  // Written after slow_mutex_ is released, so a slow standard error does not hold up Update.
  std::fputs(lines.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressBarProvider::EndStream() {
  std::lock_guard lock(finish_mutex_);
  ++finished_streams_;
  finish_cv_.notify_all();
}

void ProgressBarProvider::StartThread() {
  thread_ = std::thread([this] { RenderLoop(); });
}

void ProgressBarProvider::DrawFrame(const Elements& extra, bool keep_erase) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start_);
  std::string erase = RenderStatus(
      title_, *status_, erase_, frame_++, elapsed.count(), !ci_progress_,
      total_streams_, finished_streams_, extra, *terminal_);
  // With nothing kept, a later frame has no text with which to erase this one.
  erase_ = keep_erase ? std::move(erase) : std::string();
}

void ProgressBarProvider::RenderLoop() {
  if (!no_progress_) {
    {
      std::shared_lock lock(status_mutex_);
      DrawFrame(extra_, true);
    }
    auto period = ci_progress_
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(
                            kCiRedrawPeriod)
                      : kRedrawPeriod;
    while (true) {
      {
        std::shared_lock lock(status_mutex_);
        if (status_->total() != 0 &&
            std::chrono::steady_clock::now() - start_ > kFirstRedraw) {
          DrawFrame(extra_, true);
        }
      }
      std::unique_lock lock(finish_mutex_);
      // Returns the predicate's value: false after a full period, which leads to another frame,
      // and true as soon as the streams end, without waiting out the 30 s of CI progress.
      if (finish_cv_.wait_for(lock, period, [this] {
            return finished_streams_ >= total_streams_;
          })) {
        break;
      }
    }
    // The final frame stays on the screen.
    std::shared_lock lock(status_mutex_);
    // Drawn without the extra lines, and even when no status ever gave a total.
    DrawFrame({}, false);
  } else {
    while (true) {
      SaySlowPreparations();
      std::unique_lock lock(finish_mutex_);
      if (finish_cv_.wait_for(lock, std::chrono::seconds(1), [this] {
            return finished_streams_ >= total_streams_;
          })) {
        break;
      }
    }
  }
  // Both branches end here, so WaitForStop also returns when nothing is drawn.
  std::lock_guard lock(stop_mutex_);
  stopped_ = true;
  stop_cv_.notify_all();
}

}  // namespace torvy::cli::tui
