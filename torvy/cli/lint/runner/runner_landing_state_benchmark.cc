// The landing state of a session whose run collected 10,000 cached files:
// three issues a file (one existing issue of an unqueued file each tenth
// file), a lint action and an ignore per file, and linters depending on
// 100 configuration files that git is asked about.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"

namespace torvy::cli::lint {
namespace {

// Times Runner::ComputeLandingState() on a session that never lints. CollectedSession builds a
// throwaway repository, an app context, a session and a runner, in that order because each needs
// the one before, and then writes the collected state straight into the runner through
// RunnerTestPeer. The benchmark builds it once, outside the timed loop, and computes the state
// from the same data in each iteration.
constexpr int kLandingFiles = 10'000;
constexpr int kConfigFiles = 100;

struct CollectedSession {
  CollectedSession() {
    // Set before the app context exists, so that it finds these directories and not the user's.
    // The variables belong to the process and stay set afterwards.
    setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("TORVY_TELEMETRY", "OFF", 1);
    unsetenv("TORVY_PLUGINS_CACHE");
    // Also creates the repository directory itself, which git -C needs below.
    std::filesystem::create_directories(repo / ".torvy");
    std::ofstream(repo / ".torvy" / "torvy.yaml")
        << "version: 0.1\nlint:\n  enabled: [shellcheck, clang-format]\n";
    // The last pattern is what makes half of the configuration files below git-ignored.
    std::ofstream(repo / ".gitignore")
        << ".torvy/*\n!.torvy/torvy.yaml\n*.local\n";
    const std::string init =
        fmt::format("git -C '{}' init -q -b main", repo.string());
    if (std::system(init.c_str()) != 0) std::abort();

    app = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo, dir.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    SessionOptions options;
    // The repository is initialized without a commit, so there is no upstream to compare with.
    options.skip_upstream = true;
    auto session = std::make_shared<SessionContext>(*app, std::move(options));
    auto cache = std::make_shared<LintResultsFactoryCache>(
        base::AbsolutePath(dir.path() / "results"),
        LintResultsFactoryCache::Hooks{});
    auto canceller = std::make_shared<Canceller>(session->GetLintContext(),
                                                 LinterQueryOptions{});
    runner = std::make_unique<Runner>(
        cache, session, std::make_shared<boost::asio::thread_pool>(1),
        canceller);

    HoldTheLineResult htl;
    for (int f = 0; f < kLandingFiles; ++f) {
      const base::RelativePath path(fmt::format("src/m{}/f{}.sh", f % 50, f));
      // Files 0, 10, 20 and so on stay unqueued: 1,000 of the 10,000. Their existing issues are
      // the ones the landing state has to drop.
      if (f % 10 != 0)
        RunnerTestPeer::State(*runner).queued_paths_.insert(path);
      for (int i = 0; i < 3; ++i) {
        LandingState::FileIssue issue;
        issue.file = path;
        issue.line = 1 + i;
        issue.linter = "shellcheck";
        issue.message = "Double quote to prevent globbing and word splitting.";
        issue.code = "SC2086";
        issue.issue_class = i == 0 ? IssueClass::kExisting : IssueClass::kNew;
        htl.landing_state.issues.push_back(std::move(issue));
      }
      LintAction action;
      action.paths = {path};
      action.linter = "shellcheck";
      action.command = "lint";
      action.cache_hit = CacheHit::kLocal;
      RunnerTestPeer::State(*runner).analytics_.lint_actions_.push_back(
          std::move(action));
      LandingState::Ignore ignore;
      ignore.linter = "clang-format";
      ignore.path = path;
      ignore.ignored = true;
      RunnerTestPeer::State(*runner).analytics_.ignores_.push_back(
          std::move(ignore));
    }
    const LintContext& context =
        *RunnerTestPeer::State(*runner).session_context_->GetLintContext();
    for (const auto& [name, linter] : context.linters()) {
      // Each linter gets the same names, so the runner's per-call memo of ignored files has
      // repeats to save.
      auto& files =
          RunnerTestPeer::State(*runner).execution_files_[linter.get()];
      for (int c = 0; c < kConfigFiles; ++c) {
        // Odd numbers give ignored names such as conf/c1.local, even ones conf/c0.cfg: 50 of each.
        files.insert(fmt::format("conf/c{}.{}", c, c % 2 ? "local" : "cfg"));
      }
    }
    RunnerTestPeer::State(*runner).analytics_.files_checked_ = kLandingFiles;
    // Without a result ComputeLandingState() returns an empty state early, and the loop would time
    // almost nothing.
    RunnerTestPeer::State(*runner).htl_result_ =
        std::make_shared<const HoldTheLineResult>(std::move(htl));
  }

  // Members are destroyed in reverse order: the runner goes before the app context it works on,
  // and the directory goes last.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("landing-bench");
  const std::filesystem::path repo = dir.path() / "repo";
  std::unique_ptr<context::AppContext> app;
  std::unique_ptr<Runner> runner;
};

void BM_ComputeLandingState(benchmark::State& state) {
  CollectedSession session;
  for (auto _ : state) {
    LandingState landing = session.runner->ComputeLandingState();
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(landing);
  }
}
BENCHMARK(BM_ComputeLandingState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
