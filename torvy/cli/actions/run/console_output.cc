#include "torvy/cli/actions/run/console_output.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>

#include "torvy/base/console/console.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"

namespace torvy::cli::actions {
namespace {

constexpr fmt::text_style kGrey = fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kFailed = fmt::fg(fmt::terminal_color::bright_red);
constexpr fmt::text_style kDone = fmt::fg(fmt::terminal_color::bright_green);

// Lines of mode 0 are plain, of mode 1 grey, and no other mode prints.
void PrintLine(const ActionConsoleOutput& output, const std::string& text) {
  base::PrintStyled(output.app_context.color, output.app_context.out.stream(),
                    kGrey, "{}", text);
}

}  // namespace

ActionConsoleOutput::ActionConsoleOutput(context::AppContext& app,
                                         std::string id)
    : app_context(app),
      repo_root(app.paths ? app.paths->repo_root.string() : std::string()),
      action_id(std::move(id)),
      output_level(static_cast<int>(
          app.GetTorvyContext()->definitions().actions.output_level())) {}

void PrintActionStart(const ActionConsoleOutput& output) {
  if (output.output_level < 2) return;
  base::PrintStyled(output.app_context.color, output.app_context.out.stream(),
                    kGrey, "[ {} ] Started...", output.action_id);
  base::PrintStyled(output.app_context.color, output.app_context.out.stream(),
                    {}, "\n");
}

void PrintActionResult(const ActionConsoleOutput& output, int32_t exit_code,
                       const std::optional<std::string>& log_path,
                       bool more_follow) {
  // The status carries its own colour, also inside a grey line; plain
  // output stays free of escape codes.
  const bool color = output.app_context.color == 1;
  const std::string failed = fmt::format("✖ Failed (exit code {})", exit_code);
  const std::string done = "✔ Done";
  std::string status;
  if (exit_code != 0) {
    status = color ? fmt::format(kFailed, "{}", failed) : failed;
  } else {
    status = color ? fmt::format(kDone, "{}", done) : done;
  }
  if (output.output_level > 0) {
    PrintLine(output, fmt::format("[ {} ] {}", output.action_id, status));
  }
  if (log_path && output.output_level >= 2) {
    const std::filesystem::path full =
        std::filesystem::path(output.repo_root) / *log_path;
    PrintLine(output, fmt::format(" {}", full.string()));
  }
  if (more_follow && output.output_level > 0) PrintLine(output, "\n");
  if (output.output_level > 0) PrintLine(output, "\n");
}

bool IsNewerLog(const HistoryEntry& a, const HistoryEntry& b) {
  const proto::v1::ActionLog& x = a.second;
  const proto::v1::ActionLog& y = b.second;
  if (x.has_full_timestamp() && y.has_full_timestamp()) {
    if (x.full_timestamp().seconds() != y.full_timestamp().seconds()) {
      return x.full_timestamp().seconds() > y.full_timestamp().seconds();
    }
    return x.full_timestamp().nanos() > y.full_timestamp().nanos();
  }
  return x.timestamp() > y.timestamp();
}

void SortHistory(std::vector<HistoryEntry>& entries) {
  std::sort(entries.begin(), entries.end(), IsNewerLog);
}

}  // namespace torvy::cli::actions
