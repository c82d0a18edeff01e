// The two modes a check run hands over to once its session is open and its
// files are queued: the interactive user mode (lint passes, autofix
// prompts, re-checks, results) and the CI mode (one pass, upload or
// results, check-run report). Run() of "run.h" chooses one; each fills the
// caller's landing state with the final state and returns the exit code
// (0 passing or skipped, 1 not passing).
#pragma once

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::tui {
class ProgressBarProvider;
}  // namespace torvy::cli::tui

namespace torvy::cli::lint {

namespace proto::v1 {
class QueueResponse;
}  // namespace proto::v1

class Client;
struct ClientOptions;
struct LandingState;

// RunUserMode()
//
// The user mode: lints the queued files (skippable with the space key from
// a git hook), offers the autofixes by `options.autofix_mode`, re-checks
// autofixed files, writes the JSON results and prints the text results.
// With no file queued (`queued.num_files()` 0) it runs no pass and reports
// an empty, passing state. `progress` draws the Lint stream that `client`'s
// lint consumer reads.
int RunUserMode(context::AppContext& context, Client& client,
                const ClientOptions& options,
                tui::ProgressBarProvider& progress,
                const proto::v1::QueueResponse& queued,
                LandingState& landing_state);

// RunCiMode()
//
// The CI mode: lints once without prompting, uploads the results when
// `options.upload`, otherwise judges, prints and saves them.
int RunCiMode(context::AppContext& context, Client& client,
              const ClientOptions& options, tui::ProgressBarProvider& progress,
              LandingState& landing_state);

}  // namespace torvy::cli::lint
