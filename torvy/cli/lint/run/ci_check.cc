#include "torvy/cli/lint/run/ci_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <grpcpp/client_context.h>
#include <optional>
#include <string>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/cli/lint/client_options.h"
#include "torvy/cli/lint/landing_state.h"
#include "torvy/cli/lint/landing_state_printer.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The code host's check runs come with the CI reporting work; until then a
// requested one fails like any check run the host refuses, which the run
// reports once and otherwise ignores.
[[noreturn]] void CreateGithubCheckRun() {
  base::ThrowUserException("GitHub check runs are not supported yet");
}

std::string Render(const LandingState& state, bool waived, uint64_t count,
                   const ClientOptions& options, int color, int summary_only,
                   const std::optional<fs::path>& report_dir) {
  PrintOptions print_options;
  if (report_dir && !report_dir->empty()) {
    print_options.details_directory = report_dir->string();
  }
  const PrintContext context{.working_directory = {},
                             .landing_state = &state,
                             .skip_check_requested = waived,
                             .checked_file_count = count};
  return PrintLandingState(context, options, color, summary_only,
                           print_options);
}

void WriteReportFile(const fs::path& path, const LandingState& state,
                     bool passing, const std::string& content,
                     const std::string& short_content) {
  proto::v1::ContinuousIntegrationReport report;
  ToProto(state, report.mutable_landing_state());
  report.set_is_passing(passing);
  report.set_content(content);
  report.set_short_markdown_content(short_content);
  std::string bytes;
  // An encoding failure leaves the file empty rather than half written.
  if (!report.SerializeToString(&bytes)) bytes.clear();
  base::File file =
      base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  file.Write(bytes);
  file.Close();
}

// Prints each failure's detail file once, in a log group on GitHub
// Actions, and removes it: a CI machine keeps nothing for later.
void PrintAndRemoveFailureDetails(const CheckIo& io, const LandingState& state,
                                  const base::EnvLookup& env) {
  if (state.task_failures.empty()) return;
  const bool github =
      base::DetectCiProvider(env).provider == base::CiProvider::kGithubActions;
  io.out.Write("\n");
  for (const LandingState::TaskFailure& failure : state.task_failures) {
    if (failure.detail_path.empty() || !fs::exists(failure.detail_path)) {
      continue;
    }
    base::File detail = base::File::Open(failure.detail_path, O_RDONLY, "rb");
    io.out.Write(github ? "::group::" : "# ");
    io.out.Write(fmt::format("{}\n", failure.detail_path.string()));
    io.out.Write(detail.ReadRemaining());
    if (github) io.out.Write("::endgroup::");
    io.out.Write("\n");
    detail.Close();
    fs::remove(failure.detail_path);
  }
}

}  // namespace

bool CheckRunRequested(const ClientOptions& options) {
  const CLI::Option* option = options.torvy_annotate_option;
  const bool torvy_annotate =
      option != nullptr && (option->count() > 0 || option->get_callback_run());
  return torvy_annotate || options.github_annotate;
}

int CiCheck(const CheckIo& io, CheckSession& session,
            const ClientOptions& options, const CiHooks& hooks,
            LandingState& landing_state) {
  // A check run that cannot be set up never stops the check; its error is
  // reported once, after the results.
  std::optional<std::string> check_run_error;
  if (CheckRunRequested(options)) {
    try {
      CreateGithubCheckRun();
    } catch (const std::exception& error) {
      check_run_error = error.what();
    }
  }

  {
    std::unique_ptr<grpc::ClientContext> context = session.NewLintContext();
    session.Lint(*context);
  }

  if (options.upload) {
    base::PrintSuccess(io.out.stream(), io.color, "{}",
                       session.UploadResults());
    io.out.Flush();
    return 0;
  }

  landing_state = session.GetLandingState();
  const uint64_t count = CountDistinctPaths(landing_state.lint_actions);
  const bool passing = IsPassing(landing_state);
  WriteJsonResults(io, landing_state);

  bool waived = false;
  if (!passing && !options.github_token.empty() &&
      !options.github_commit.empty() && hooks.waived) {
    waived = hooks.waived();
  }

  if (!io.json) {
    io.out.Write(Render(landing_state, waived, count, options, io.color, 0,
                        io.report_dir));
  }
  if (options.github_annotate_file) {
    WriteReportFile(
        *options.github_annotate_file, landing_state, passing || waived,
        Render(landing_state, waived, count, options, 1, 0, std::nullopt),
        Render(landing_state, waived, count, options, 0, 1, std::nullopt));
  }
  PrintAndRemoveFailureDetails(io, landing_state, hooks.env);
  if (check_run_error) {
    base::PrintError(io.out.stream(), io.color,
                     "Failed to post annotations to github: {}",
                     *check_run_error);
  }
  io.out.Flush();
  return passing || waived ? 0 : 1;
}

}  // namespace torvy::cli::lint
