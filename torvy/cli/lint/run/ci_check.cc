/*
 * Runs one lint pass on a session and turns its outcome into either an upload message or a judged
 * result with an exit code. One landing state and one waiver answer feed the text output, the
 * report and the exit code, so the three agree on the verdict. The check run is opened before
 * linting and published after the local output, and its errors are held back as an exception
 * pointer until the end. The settings of that check run are worked out separately, from the client
 * options and the environment lookup.
 */
#include "torvy/cli/lint/run/ci_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "torvy/base/cli/command.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/landing/landing_state_printer.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// The context only borrows `state` by pointer, so nothing made here may outlive the call. An
// absent or empty `report_dir` leaves the details directory at its default.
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

void WriteReportFile(const fs::path& path,
                     const proto::v1::ContinuousIntegrationReport& report) {
  std::string bytes;
  // An encoding failure leaves the file empty rather than half written.
  if (!report.SerializeToString(&bytes)) bytes.clear();
  // O_TRUNC matters when an earlier run left a longer report: without it the old tail would stay
  // behind the new bytes and be parsed as part of the message.
  base::File file = base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  file.Write(bytes);
  file.Close();
}

// Prints each failure's detail file once, in a log group on GitHub
// Actions, and removes it: a CI machine keeps nothing for later.
void PrintAndRemoveFailureDetails(const CheckIo& io, const LandingState& state,
                                  const base::EnvLookup& env) {
  // Leaving before the first write keeps the blank separator line out of runs without task
  // failures.
  if (state.task_failures.empty()) return;
  const bool github =
      base::DetectCiProvider(env).provider == base::CiProvider::kGithubActions;
  io.out.Write("\n");
  for (const LandingState::TaskFailure& failure : state.task_failures) {
    // Two failures may name the same path: the first prints and removes the file, and the second
    // is then skipped here.
    if (failure.detail_path.empty() || !fs::exists(failure.detail_path)) {
      continue;
    }
    base::File detail = base::File::Open(failure.detail_path, O_RDONLY, "rb");
    io.out.Write(github ? "::group::" : "# ");
    io.out.Write(fmt::format("{}\n", failure.detail_path.string()));
    io.out.Write(detail.ReadRemaining());
    if (github) io.out.Write("::endgroup::");
    // On GitHub Actions this ends the marker's line; elsewhere it leaves a blank line after a
    // detail text that ends in a newline.
    io.out.Write("\n");
    detail.Close();
    fs::remove(failure.detail_path);
  }
}

// Looks at the parsed option rather than at `torvy_annotate`, so a number stored directly in the
// options does not count as given. Without a registered option the answer is no.
bool TorvyAnnotateGiven(const ClientOptions& options) {
  if (options.torvy_annotate_option == nullptr) return false;
  const base::CliOption option(options.torvy_annotate_option);
  return option.count() > 0 || option.get_callback_run();
}

// Whatever is thrown, kept for the one error line after the results.
std::string ErrorText(const std::exception_ptr& error) {
  // Rethrowing is how the held exception becomes readable. `error` must not be null, which
  // CiCheck() tests before calling.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("Failed to post annotations to github: {}", e.what());
  } catch (...) {
    return "Failed to post annotations to github";
  }
}

}  // namespace

bool CheckRunRequested(const ClientOptions& options) {
  return TorvyAnnotateGiven(options) || options.github_annotate;
}

GithubCheckRunOptions CiCheckRunOptions(const ClientOptions& options,
                                        const source_control::RepoConfig& repo,
                                        const base::EnvLookup& env) {
  // A given URL wins and the environment is then not asked. Otherwise both variables are needed:
  // "o/n" and "5" give a link ending in /o/n/actions/runs/5, while one alone falls through to the
  // documentation site.
  std::string details_url = options.github_annotate_details_url;
  if (details_url.empty()) {
    const std::optional<std::string> repository = env("GITHUB_REPOSITORY");
    const std::optional<std::string> run_id = env("GITHUB_RUN_ID");
    details_url = repository && run_id
                      ? fmt::format("{}/{}/actions/runs/{}",
                                    github::WebAddress(), *repository, *run_id)
                      : DocsSiteUrl(env);
  }
  return GithubCheckRunOptions{
      .via_backend = TorvyAnnotateGiven(options),
      .check_run_id = options.torvy_annotate,
      .head_sha = options.github_commit,
      .repo = repo,
      .github_token = options.github_token,
      .label = options.github_label,
      .details_url = std::move(details_url),
  };
}

int CiCheck(const CheckIo& io, CheckSession& session,
            const ClientOptions& options, const CiHooks& hooks,
            LandingState& landing_state) {
  // A check run that cannot be set up or published never stops the check
  // nor changes its exit code; its error is reported once, after the
  // results.
  std::exception_ptr check_run_error;
  std::unique_ptr<CheckRunPublisher> check_run;
  // The hook may be unset, and calling an empty std::function would throw. It may also return
  // null, which skips publishing without an error line.
  if (CheckRunRequested(options) && hooks.open_check_run) {
    try {
      check_run = hooks.open_check_run();
    } catch (...) {
      check_run_error = std::current_exception();
    }
  }

  {
    // The inner block ends the context's life as soon as linting is done, before results are
    // uploaded or read.
    std::unique_ptr<grpc::ClientContext> context = session.NewLintContext();
    session.Lint(*context);
  }

  // Uploading makes no judgement: the exit code is 0 even with issues, and the caller's
  // `landing_state` keeps its earlier value.
  if (options.upload) {
    base::PrintSuccess(io.out.stream(), io.color, "{}",
                       session.UploadResults());
    io.out.Flush();
    return 0;
  }

  landing_state = session.GetLandingState();
  const uint64_t count = CountCheckedFiles(landing_state.lint_actions);
  const bool passing = IsPassing(landing_state);
  WriteJsonResults(io, landing_state);

  bool waived = false;
  // The hook is the last operand, so the cheap tests decide first whether it is called at all.
  if (!passing && !options.github_token.empty() &&
      !options.github_commit.empty() && hooks.waived) {
    waived = hooks.waived();
  }

  if (!io.json) {
    io.out.Write(Render(landing_state, waived, count, options, io.color, 0,
                        io.report_dir));
  }
  proto::v1::ContinuousIntegrationReport report;
  // The report costs two more renderings, so it is built only when a file or a check run will take
  // it.
  if (options.github_annotate_file || check_run) {
    ToProto(landing_state, report.mutable_landing_state());
    // A waived failure is reported as passing, matching the exit code, though its issues stay in
    // the landing state.
    report.set_is_passing(passing || waived);
    // Colour is forced on here and off for the short form, whatever `io.color` says, because the
    // report is not read on this console.
    report.set_content(
        Render(landing_state, waived, count, options, 1, 0, std::nullopt));
    report.set_short_markdown_content(
        Render(landing_state, waived, count, options, 0, 1, std::nullopt));
  }
  if (options.github_annotate_file) {
    WriteReportFile(*options.github_annotate_file, report);
  }
  PrintAndRemoveFailureDetails(io, landing_state, hooks.env);
  if (check_run) {
    try {
      // This cannot overwrite an opening error: when opening threw, `check_run` is null and this
      // block is skipped.
      check_run->Publish(report, options.github_annotate_new_only);
    } catch (...) {
      check_run_error = std::current_exception();
    }
  }
  // Ends an unpublished run (as failed) before the error line is printed.
  check_run.reset();
  if (check_run_error) {
    base::PrintError(io.out.stream(), io.color, "{}",
                     ErrorText(check_run_error));
  }
  io.out.Flush();
  // Groups as (passing || waived) ? 0 : 1; a check-run error plays no part.
  return passing || waived ? 0 : 1;
}

}  // namespace torvy::cli::lint
