/*
 * Runs the optional lint of the whole repository at the end of init and turns its result into
 * text. MaybeRunRepoScan decides whether to scan; Scan connects to the daemon, starts a lint
 * session and waits while a key listener may cancel it. Landing states from the stream are added
 * into one ScanCounts that feeds the live lines. A completed scan is counted afresh from the
 * client's final landing state, while a cancelled one reports the live counts. The live view and
 * the printed summary share the same line builders, so their wording agrees.
 */
#include "torvy/cli/init/first_scan.h"

#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/console/console.h"
#include "torvy/base/files/key_press.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/init/init_options.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli::init {
namespace {

namespace lpb = lint::proto::v1;

constexpr fmt::text_style kFound =
    fmt::fg(fmt::terminal_color::red) | fmt::emphasis::bold;
constexpr fmt::text_style kClean =
    fmt::fg(fmt::terminal_color::bright_green) | fmt::emphasis::bold;
constexpr fmt::text_style kGrey = fmt::fg(fmt::terminal_color::bright_black);

// The summary as printed: its styles only where the output takes colour.
std::string ScanSummaryText(int color, const std::vector<std::string>& lines) {
  std::string text = absl::StrJoin(lines, "\n");
  // BuildScanSummary styles its lines regardless of the output, so the styles are removed here for
  // any `color` other than 1.
  return color == 1 ? text : base::WithoutStyles(text);
}

std::string Plural(int32_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// With lint 3 and autofixable 2 this gives "✖ 3 total lint issues (2 autofixable)"; with
// autofixable 0 the bracket is left out.
std::string LintLine(const ScanCounts& counts) {
  std::string line = fmt::format("  ✖ {} total lint {}", counts.lint,
                                 Plural(counts.lint, "issue", "issues"));
  if (counts.autofixable > 0) {
    line += fmt::format(" ({} autofixable)", counts.autofixable);
  }
  return line;
}

std::string UnformattedLine(const ScanCounts& counts) {
  return fmt::format("  ✖ {} unformatted {}", counts.unformatted,
                     Plural(counts.unformatted, "file", "files"));
}

// The patch count is a part of `security`, not an addition to it: 4 and 1 read as "4 security
// issues (1 with patch available)".
std::string SecurityLine(const ScanCounts& counts) {
  std::string line = fmt::format("  ✖ {} security {}", counts.security,
                                 Plural(counts.security, "issue", "issues"));
  if (counts.security_with_patch > 0) {
    line +=
        fmt::format(" ({} with patch available)", counts.security_with_patch);
  }
  return line;
}

std::string FailureLine(const ScanCounts& counts) {
  return fmt::format("  ✖ {} linter {}", counts.failures,
                     Plural(counts.failures, "failure", "failures"));
}

// The autofixable and patch counts need no test, as CountLandingState raises them only together
// with `lint` or `security`.
bool NothingFound(const ScanCounts& counts) {
  return counts.lint == 0 && counts.unformatted == 0 && counts.security == 0 &&
         counts.failures == 0;
}

bool Interactive(context::AppContext& context) {
  return ::isatty(::fileno(context.out.stream())) == 1;
}

void Scan(context::AppContext& context,
          const process::Options& daemon_options) {
  std::FILE* out = context.out.stream();
  // The key can only be pressed on a terminal.
  if (Interactive(context) && ::isatty(::fileno(context.in.stream())) == 1) {
    base::PrintStyled(context.color, out,
                      fmt::fg(fmt::terminal_color::bright_cyan), "{}",
                      "\nPress spacebar to skip checks\n");
  }
  std::fflush(out);
  // Declared so that they go in reverse: the listener, the call context,
  // the session (End), the display, then the channel.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  // Filled by the lint stream's callback and read below only after WaitForStop. It is declared
  // before `progress` and `client` because the callback holds a reference to it and must not
  // outlive it.
  ScanCounts live;
  tui::ProgressBarProvider progress(2, "Checking", context.options.ci_progress,
                                    context.options.no_progress);
  lint::Client client(
      daemon.channel, lint::ClientOptions(),
      {.start = progress.GrpcStatusStreamConsumer<lpb::StartResponse>(true),
       .lint = progress.GrpcStatusStreamConsumer<lpb::LintResponse>(
           true,
           [&live](const lpb::LintResponse& response) {
             // Responses without a state count as empty ones.
             CountLandingState(response.incremental_landing_state(), live);
             // Each response is added to those before it, so the display shows the running total
             // and not just the latest response.
             return LiveScanLines(live);
           }),
       .lint_reads_landing_states = true});
  const std::unique_ptr<grpc::ClientContext> call = client.MakeContext();
  std::ignore = client.QueueEverything();
  std::atomic<bool> cancelled = false;
  {
    // The listener lives only for this block. Its callback refers to `cancelled` and `call`, which
    // are declared outside and so outlive it.
    base::KeyPressListener listener(context.in, ' ', [&cancelled, &call] {
      // exchange returns the earlier value: the first press finds false and cancels the call,
      // later presses find true and do nothing.
      if (!cancelled.exchange(true)) call->TryCancel();
    });
    client.Lint(*call);
    progress.WaitForStop();
  }
  if (!cancelled.load()) {
    // Starts from zero and counts the client's whole landing state; adding it to `live` would
    // count the streamed findings twice.
    ScanCounts final_counts;
    CountLandingState(client.GetLandingState(), final_counts);
    context.out.Write(fmt::format(
        "\n{}\n\n",
        ScanSummaryText(context.color,
                        BuildScanSummary(final_counts, /*show_all=*/true))));
  } else {
    base::PrintStyled(context.color, out, kGrey, "{}",
                      "\nRepo scan cancelled\n\n");
    // The summary is empty when nothing was found before the key press. Successes are not listed,
    // since an interrupted scan cannot show that a kind of issue is absent.
    context.out.Write(fmt::format(
        "{}\n\n", ScanSummaryText(context.color,
                                  BuildScanSummary(live, /*show_all=*/false))));
  }
  std::fflush(out);
}

}  // namespace

// Each issue goes either to the security or to the lint group, and one with at least one autofix
// option also raises that group's second count. A patched security issue adds 1 to `security` and
// 1 to `security_with_patch`, and leaves `autofixable` alone. Existing counts are kept, so a
// caller that wants the total of one state must pass a fresh object.
void CountLandingState(const lpb::LandingState& state, ScanCounts& counts) {
  counts.unformatted += state.unformatted_files_size();
  counts.failures += state.task_failures_size();
  for (const lpb::LandingState::FileIssue& issue : state.issues()) {
    const bool patched = issue.autofix_options_size() > 0;
    if (issue.is_security()) {
      ++counts.security;
      if (patched) ++counts.security_with_patch;
    } else {
      ++counts.lint;
      if (patched) ++counts.autofixable;
    }
  }
}

tui::Elements LiveScanLines(const ScanCounts& counts) {
  if (NothingFound(counts)) return {};
  tui::Elements lines;
  lines.push_back(tui::Text("Torvy found: ") | tui::Bold());
  const auto found = [&lines](const std::string& text) {
    lines.push_back(tui::Text(text) | tui::Foreground(tui::Color::kRed) |
                    tui::Bold());
  };
  if (counts.lint > 0) found(LintLine(counts));
  if (counts.unformatted > 0) found(UnformattedLine(counts));
  if (counts.security > 0) found(SecurityLine(counts));
  if (counts.failures > 0) found(FailureLine(counts));
  return lines;
}

// With `show_all`, lint 3 and the rest 0, the heading is followed by the lint line, "no
// unformatted files" and "no security issues". With all counts 0 it is followed by "no issues"
// alone.
std::vector<std::string> BuildScanSummary(const ScanCounts& counts,
                                          bool show_all) {
  if (NothingFound(counts) && !show_all) return {};
  // A failed linter may have missed issues of any kind: no all-clear then.
  show_all = show_all && counts.failures == 0;
  std::vector<std::string> lines;
  lines.push_back(fmt::format(fmt::emphasis::bold, "Torvy found: "));
  if (counts.lint > 0) {
    lines.push_back(fmt::format(kFound, "{}", LintLine(counts)));
  } else if (show_all) {
    lines.push_back(fmt::format(kClean, "  ✔ no issues"));
  }
  if (counts.unformatted > 0) {
    lines.push_back(fmt::format(kFound, "{}", UnformattedLine(counts)));
  } else if (show_all && counts.lint > 0) {
    lines.push_back(fmt::format(kClean, "  ✔ no unformatted files"));
  }
  if (counts.security > 0) {
    lines.push_back(fmt::format(kFound, "{}", SecurityLine(counts)));
  } else if (show_all && counts.lint > 0) {
    lines.push_back(fmt::format(kClean, "  ✔ no security issues"));
  }
  // Failures have no success line of their own; any failure has already turned `show_all` off
  // above.
  if (counts.failures > 0) {
    lines.push_back(fmt::format(kFound, "{}", FailureLine(counts)));
  }
  return lines;
}

void PrintCheckHint(context::AppContext& context, bool armed) {
  if (!armed) return;
  std::FILE* out = context.out.stream();
  base::PrintStyled(context.color, out, kGrey, "{}", "Run ");
  // The doubled braces are fmt's escape, so the user sees a literal {file/directory}.
  base::PrintStyled(context.color, out,
                    fmt::fg(fmt::terminal_color::cyan) | fmt::emphasis::bold,
                    "torvy check {{file/directory}}");
  base::PrintStyled(context.color, out, kGrey, "{}",
                    " to see specific results\n");
  std::fflush(out);
}

void MaybeRunRepoScan(context::AppContext& context,
                      const process::Options& daemon_options,
                      const std::shared_ptr<const InitOptions>& options) {
  if (options->no_to_all) return;
  bool scan = options->yes_to_all;
  // With -y the scan goes on even when output is redirected. Without it there is nobody to ask,
  // and returning before `hint` exists means that no hint is printed either.
  if (!scan && !Interactive(context)) return;
  // The hint comes last, also when the scan fails.
  struct Hint {
    context::AppContext& context;
    // Runs on a normal return and while an exception from the prompt or the scan unwinds. An
    // exception that left this destructor would end the program, hence the catch.
    ~Hint() {
      try {
        PrintCheckHint(context, true);
      } catch (...) {
        // Leaving by an exception already; the hint is not worth another.
      }
    }
  } hint{context};
  if (!scan) {
    // The question goes out through a duplicate of the output, so text still buffered in the
    // original stream has to be flushed first to appear before it.
    std::fflush(context.out.stream());
    base::Tty(base::File::Duplicate(context.in, "r"),
              base::File::Duplicate(context.out, "w"))
        .Confirm("Would you like Torvy to scan your repo for issues?", scan);
  }
  if (scan) Scan(context, daemon_options);
}

}  // namespace torvy::cli::init
