/*
 * Builds one progress frame from an execution status, writes it to the terminal and returns the
 * escape sequence that removes it again. The caller passes that sequence to the next call, which
 * puts it ahead of the new frame in the same write. Frames replace each other this way only if
 * nothing else moves the cursor in between. Gauge supplies the bar that stretches between the
 * title and the counts.
 */
#include "torvy/cli/tui/render_status.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::tui {

void Gauge::ComputeRequirement() {
  requirement_ = {1, 1, true, true, false, false};
}

void Gauge::Render(Screen& screen) {
  if (box_.y_max < box_.y_min || box_.x_max < box_.x_min) return;
  // RenderStatus passes more than 1 when finished exceeds total; unclamped, the ">" would drop off
  // the end.
  float ratio = std::clamp(ratio_, 0.0f, 1.0f);
  // The box bounds are inclusive, so the factor is one less than the width and a full bar keeps a
  // cell for its ">". Five cells at 0.5 give 4 * 0.5 = 2, drawn as "==>  ".
  int filled =
      static_cast<int>(static_cast<float>(box_.x_max - box_.x_min) * ratio);
  for (int x = box_.x_min; x <= box_.x_max; ++x) {
    int offset = x - box_.x_min;
    screen.At(x, box_.y_min).glyph =
        offset < filled ? "=" : (offset == filled ? ">" : " ");
  }
}

std::string RenderStatus(std::string_view title,
                         const proto::v1::ExecutionStatus& status,
                         std::string_view erase, std::uint64_t frame,
                         std::int64_t elapsed_ns, bool animate,
                         std::uint64_t streams, std::uint64_t ended_streams,
                         const Elements& extra, Terminal& terminal) {
  std::uint64_t finished = status.finished() + ended_streams;
  std::uint64_t total = status.total() + streams;
  if (finished > total) {
    SPDLOG_WARN("ExecutionStatus says work progress is {}/{}", finished, total);
  }
  // Without work or streams this shows 0% instead of dividing by zero.
  float ratio = total == 0
                    ? 0.0f
                    : static_cast<float>(finished) / static_cast<float>(total);

  // Running work by group, ordered by job type and then text.
  std::map<std::string, std::set<std::pair<int, std::string>>> running;
  // Protobuf maps have no fixed iteration order, so the sorted containers keep lines from changing
  // places between frames. Jobs with equal type and text in a group share one line.
  for (const auto& [group, block] : status.blocks()) {
    for (const auto& [key, job] : block.jobs()) {
      std::string suffix =
          job.progress().empty() ? "" : fmt::format(" {}", job.progress());
      if (job.status() == proto::v1::STATUS_RUNNING) {
        running[group].insert(
            {job.type(), fmt::format("{}{}", job.name(), suffix)});
      }
      // Sub-tasks are checked whatever the job's own status is, so a job that is not running can
      // still show up as "N [a]".
      for (const auto& [sub_task, sub_status] : job.sub_tasks()) {
        if (sub_status != proto::v1::STATUS_RUNNING) continue;
        running[group].insert({job.type(), fmt::format("{} [{}]{}", job.name(),
                                                       sub_task, suffix)});
      }
    }
  }

  Elements lines(extra.begin(), extra.end());
  lines.push_back(HBox({
      Text(fmt::format("{} {:.0f}% [", title, 100 * ratio)),
      Flex(std::make_shared<Gauge>(ratio)),
      Text(fmt::format("]  {}  {:.1f}s ", fmt::format("{}/{}", finished, total),
                       static_cast<double>(elapsed_ns) / 1e9)),
  }));
  for (const auto& [group, entries] : running) {
    lines.push_back(Text(fmt::format(" ↳ {}", group)));
    for (const auto& [type, text] : entries) {
      lines.push_back(HBox(
          {Text(fmt::format("   ↳ {} ", text)), Spinner(kSpinnerDots, frame)}));
    }
  }
  // The cursor rests on this blank line, below the frame.
  lines.push_back(Text("\n"));
  lines.push_back(Filler());
  Element document = VBox(std::move(lines));

  TerminalSize window = terminal.WindowSize();
  int width = ClampTerminalSize(window).width;
  int height = ComputeRequirement(document).min_height;
  if (terminal.IsTerminal()) {
    // A taller frame would scroll, and the erase cannot move up to rows that have left the screen.
    height = std::min(height, window.height);
  } else if (animate) {
    // Redrawing in place means nothing in a file or pipe.
    height = 0;
  }
  if (height <= 0) return "";

  Screen screen(width, height);
  RenderInto(screen, document);
  // A file or pipe has no cursor to return to the line's start.
  terminal.Write(fmt::format("{}{}{}", erase, screen.ToString(),
                             terminal.IsTerminal() ? "\x1b[0G" : ""));

  // With no erase to write, the next frame follows below this one.
  if (!animate) return "";
  // Clear the cursor's line, then move up and clear row by row.
  std::string next_erase = "\r\x1b[2K";
  // The cursor is on the last row, so four rows need three moves up.
  for (int row = 1; row < height; ++row) next_erase.append("\x1b[1A\x1b[2K");
  return next_erase;
}

}  // namespace torvy::cli::tui
