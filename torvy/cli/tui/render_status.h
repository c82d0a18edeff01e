// One frame of the live progress display: a title with percentage, bar,
// counts and elapsed time, and below it the jobs running right now, each
// with a spinner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "torvy/cli/tui/element.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::proto::v1 {
class ExecutionStatus;
}  // namespace torvy::proto::v1

namespace torvy::cli::tui {

// A progress bar of "=" ending in ">", filling its width by `ratio`.
class Gauge : public Node {
 public:
  explicit Gauge(float ratio) : ratio_(ratio) {}

  void ComputeRequirement() override;
  void Render(Screen& screen) override;

 private:
  float ratio_;
};

// Draws one frame to `terminal` after erasing the previous one with
// `erase`, and returns the sequence that erases this frame: empty without
// `animate`, so that frames accumulate. `streams` and `ended_streams` count
// as work of their own. A terminal window is drawn at its width when between
// 40 and 400 columns (else 120) and cut to its height; output that is no
// terminal gets only accumulating frames (no `animate`), in full.
std::string RenderStatus(std::string_view title,
                         const ::torvy::proto::v1::ExecutionStatus& status,
                         std::string_view erase, std::uint64_t frame,
                         std::int64_t elapsed_ns, bool animate,
                         std::uint64_t streams, std::uint64_t ended_streams,
                         const Elements& extra, Terminal& terminal);

}  // namespace torvy::cli::tui
