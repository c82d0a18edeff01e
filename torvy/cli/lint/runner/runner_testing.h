// Test fixture: a lint runner over a real git repository, with the real
// result cache below the scratch directory, a worker pool, and linters that
// run for real (the default plugin's shellcheck and clang-format, and small
// script linters on the session's PATH).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/context/result_restore.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"

namespace torvy::cli::lint::testing {

// Reports every line holding "bad" as "{file}:{line}:1: BAD bad word",
// exiting 1 when it reported one and 0 otherwise; a file holding "vanish"
// is deleted from the repository at `repo` while it is
// linted (the linter may run on a copy).
inline std::string WordLinterScript(const std::filesystem::path& repo) {
  return "status=0\n"
         "for f in \"$@\"; do\n"
         "  if grep -q bad \"$f\"; then status=1; fi\n"
         "  awk -v f=\"$f\" '/bad/ {print f \":\" NR \":1: BAD bad word\"}' "
         "\"$f\"\n"
         "  if grep -q vanish \"$f\"; then rm '" +
         repo.string() +
         "'/\"$f\"; fi\n"
         "done\n"
         "exit $status";
}

// shellcheck, clang-format and the word linter "words" on Python files.
inline std::string RunnerConfig(const std::string& extra_definitions = "",
                                const std::string& extra_enabled = "",
                                const std::string& extra_lint = "") {
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: words
      files: [python]
      commands:
        - name: lint
          output: regex
          run: words ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
)yaml" + extra_definitions +
         "  enabled: [shellcheck, clang-format, words" + extra_enabled + "]\n" +
         extra_lint;
}

class RunnerTest : public LinterRunTest {
 protected:
  RunnerTest() { Script("words", WordLinterScript(repo_)); }

  // A session over .torvy/torvy.yaml = `config` with `options`.
  void StartSession(const std::string& config, SessionOptions options = {}) {
    runner_.reset();
    execution_.reset();
    session_.reset();
    Write(".torvy/torvy.yaml", config);
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    app_->GetTorvyConfigPb();
    if (options.upstream.empty()) options.skip_upstream = true;
    if (options.session_type == SessionType::kUnspecified) {
      options.session_type = SessionType::kCli;
    }
    session_ = std::make_shared<SessionContext>(*app_, options);
    const char* path = std::getenv("PATH");
    session_->environment_.Set(
        "PATH", bin_.string() + ":" + (path != nullptr ? path : ""));
  }

  Runner& MakeRunner() {
    runner_ = std::make_unique<Runner>(cache_, session_, pool_, nullptr);
    return *runner_;
  }

  void Queue(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
      RunnerTestPeer::State(*runner_).to_lint_.emplace_back(path);
  }

  // "linter:command path" of every collected current result.
  static std::vector<std::string> Keys(const CollectedResults& results) {
    std::vector<std::string> keys;
    for (const auto& [query, result] : results) {
      keys.push_back(query.KeyText() + " " + query.path.string());
    }
    return keys;
  }

  // "path:line code" of every finding of the collected result of `path`
  // by `linter`; empty when there is no such result.
  std::vector<std::string> Findings(const std::string& linter,
                                    const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& [query, result] :
         RunnerTestPeer::State(*runner_).current_results_) {
      if (query.linter->name() != linter || query.path.string() != path) {
        continue;
      }
      const auto* factory =
          dynamic_cast<const DiagnosticsLintResults::Factory*>(
              result.factory.get());
      if (factory == nullptr) continue;
      for (const Diagnostic& d : factory->diagnostics()) {
        out.push_back(d.file_path.path.string() + ":" + std::to_string(d.line) +
                      " " + d.diagnostic_name);
      }
    }
    return out;
  }

  // Hooks that rebuild stored results, whatever the cache's version asks.
  template <typename Hooks = LintResultsFactoryCache::Hooks>
  static Hooks CacheHooks() {
    Hooks hooks;
    if constexpr (requires { hooks.restore; }) {
      hooks.restore = [](const Linter& linter, const base::AbsolutePath& root,
                         const base::RelativePath& path,
                         const std::string& group, const auto& stored) {
        return std::shared_ptr<const LintResultsFactory>(
            Deserialize(linter, root, path, group, stored));
      };
    }
    return hooks;
  }

  const std::filesystem::path results_ = scratch_.path() / "results";
  std::shared_ptr<LintResultsFactoryCache> cache_ =
      std::make_shared<LintResultsFactoryCache>(base::AbsolutePath(results_),
                                                CacheHooks());
  std::shared_ptr<boost::asio::thread_pool> pool_ =
      std::make_shared<boost::asio::thread_pool>(4);
  std::unique_ptr<Runner> runner_;
};

}  // namespace torvy::cli::lint::testing
