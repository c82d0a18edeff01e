// The interactive mode of a check run: lint passes, the diagnostics that
// carry autofixes shown and answered (or decided by --fix / --no-fix), and
// the re-check of autofixed files until the daemon has nothing left or a
// file keeps changing for kMaxAutofixIterations passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/run/check_results.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace torvy::cli::lint {

struct ClientOptions;

// The lint session as the loop sees it. The real one is the lint client;
// tests hand in a scripted fake.
class CheckSession {
 public:
  using Diagnostic = Client::Diagnostic;

  virtual ~CheckSession() = default;

  // A context for one Lint stream, carrying the session's metadata.
  virtual std::unique_ptr<grpc::ClientContext> NewLintContext() = 0;
  // Streams one lint pass and returns once the progress display has drawn
  // its final frame; cancelling `context` ends the stream early.
  virtual void Lint(grpc::ClientContext& context) = 0;
  // Ends the progress display when nothing was queued.
  virtual void FinishDisplay() = 0;
  using PromptFilter = Client::PromptFilter;
  // The next diagnostic `filter` lets through; the session discards the
  // ones it passes over.
  virtual std::optional<Diagnostic> GetCurrentDiagnostic(
      PromptFilter filter) = 0;
  virtual void Apply(uint32_t index) = 0;
  virtual void Discard() = 0;
  virtual LandingState GetLandingState() = 0;
  // Queues again the files that applied autofixes changed.
  virtual void QueueOverwritten() = 0;
  // True when the session has nothing left to lint.
  virtual bool DoneLinting() = 0;
  virtual void RestoreFiles(const std::vector<std::string>& paths) = 0;
  // The user skipped the run; its usage is not tracked.
  virtual void SkipUsageTracking() = 0;
  // Uploads the session's results; the text to show the user.
  virtual std::string UploadResults() = 0;
};

// What an interactive run hands back for its results.
struct UserCheckResult {
  LandingState state;
  // Distinct files checked by the first pass.
  uint64_t checked_file_count = 0;
};

// UserCheck()
//
// Runs the passes over the `queued_files` the queue step reported, then
// fetches the final landing state with the loop-abort failures added. Files
// put back at the iteration limit are linted once more, nothing applied, so
// that the state tells what they hold; under --fix the loop's text goes out
// at its end, without the "Formatted" or "Auto-fixed" lines of those files.
// With nothing queued, or when the user skipped the run with the space key,
// the state is empty (marked skipped in the second case).
UserCheckResult UserCheck(const CheckIo& io, CheckSession& session,
                          const ClientOptions& options, uint64_t queued_files);

}  // namespace torvy::cli::lint
