// A scripted lint session for the tests of the check modes.
#pragma once

#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/cli/lint/run/user_check.h"

namespace torvy::cli::lint::session_testing {

// Each pass offers what `pass_diagnostics` returns for its number (from
// 1); the session has lint work left only after a pass applied something.
class ScriptedCheckSession : public CheckSession {
 public:
  std::unique_ptr<grpc::ClientContext> NewLintContext() override {
    return std::make_unique<grpc::ClientContext>();
  }
  void Lint(grpc::ClientContext&) override {
    ++passes;
    applied_since_lint = false;
    pending = pass_diagnostics(passes);
    log.push_back("lint");
    if (on_lint) on_lint();
  }
  void FinishDisplay() override { log.push_back("finish"); }
  // Discards what `filter` passes over, as the daemon does.
  std::optional<Diagnostic> GetCurrentDiagnostic(PromptFilter filter) override {
    filters.push_back(filter);
    while (!pending.empty() && (filter == PromptFilter::kNone ||
                                (filter == PromptFilter::kWithAutofix &&
                                 pending.front().autofixes.empty()))) {
      Discard();
    }
    if (pending.empty()) return std::nullopt;
    return pending.front();
  }
  void Apply(uint32_t index) override {
    log.push_back("apply " + pending.front().linter + " " +
                  std::to_string(index));
    pending.erase(pending.begin());
    applied_since_lint = true;
  }
  void Discard() override {
    log.push_back("discard " + pending.front().linter);
    pending.erase(pending.begin());
  }
  LandingState GetLandingState() override { return state; }
  void QueueOverwritten() override { log.push_back("queue"); }
  bool DoneLinting() override { return !applied_since_lint; }
  void RestoreFiles(const std::vector<std::string>& paths) override {
    for (const std::string& path : paths) log.push_back("restore " + path);
  }
  void SkipUsageTracking() override { log.push_back("skip"); }
  std::string UploadResults() override {
    log.push_back("upload");
    return "Uploaded 3 issues";
  }

  std::function<std::vector<Diagnostic>(int)> pass_diagnostics = [](int) {
    return std::vector<Diagnostic>();
  };
  LandingState state;
  std::vector<Diagnostic> pending;
  std::vector<std::string> log;
  // The filter of each GetCurrentDiagnostic call.
  std::vector<PromptFilter> filters;
  // Called at the end of each Lint().
  std::function<void()> on_lint;
  int passes = 0;
  bool applied_since_lint = false;
};

}  // namespace torvy::cli::lint::session_testing
