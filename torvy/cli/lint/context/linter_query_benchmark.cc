// The choice of linters for a whole repository, as the runner's file scan
// makes it: 100,000 generated paths of mixed file types, with the file and
// source-control checks skipped or made. The number of linters varies to
// show that each path is matched once whatever the number of patterns.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/lint_context.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

constexpr int kPaths = 100000;

// Extensions and names of the default plugin's file types; the last ones
// match no type, and "tool" files are read for their interpreter line.
const char* const kNames[] = {
    "a.py", "b.cc",   "c.h",    "d.ts",   "e.go",       "f.rs",
    "g.md", "h.json", "i.yaml", "j.java", "k.sh",       "Makefile",
    "l.rb", "m.sql",  "n.tf",   "o.css",  "p.proto",    "q.txt",
    "tool", "r.png",  "s.lock", "t.html", "Dockerfile", "u.toml"};

const char* const kTypes[] = {
    "shell",      "c-source",   "c-header",   "c++-source", "c++-header",
    "python",     "javascript", "typescript", "json",       "yaml",
    "markdown",   "go",         "rust",       "java",       "ruby",
    "dockerfile", "toml",       "html",       "css",        "proto",
    "sql",        "terraform",  "makefile",   "cmake"};

class Repository {
 public:
  Repository() : dir_(base::AutoDeleteDir::Create("linter-query-bench")) {
    const fs::path root = dir_.path();
    setenv("TORVY_CACHE", (root / "cache").c_str(), 1);
    setenv("TORVY_DOWNLOAD_CACHE", (root / "downloads").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(repo() / ".torvy");
    const std::string init = "git -C '" + repo().string() + "' init -q";
    if (std::system(init.c_str()) != 0) std::abort();
    std::ofstream(repo() / ".gitignore") << "*.lock\n";
    for (int i = 0; i < kPaths; ++i) {
      const std::string name = kNames[i % std::size(kNames)];
      const std::string path = "d" + std::to_string(i / 500) + "/s" +
                               std::to_string(i / 50 % 10) + "/" +
                               std::to_string(i) + name;
      // Keeps the names of the name-matched types.
      const std::string file = name[0] >= 'A' && name[0] <= 'Z'
                                   ? "d" + std::to_string(i / 500) + "/" +
                                         std::to_string(i) + "/" + name
                                   : path;
      paths_.emplace_back(file);
    }
    for (const base::RelativePath& path : paths_) {
      fs::create_directories((repo() / path.path()).parent_path());
      std::ofstream out(repo() / path.path());
      if (path.string().ends_with("tool")) out << "#!/usr/bin/env bash\n";
      out << "x\n";
    }
  }

  // A lint context with `linters` linters over the default file types.
  std::unique_ptr<LintContext> Context(int linters) {
    std::ofstream config(repo() / ".torvy" / "torvy.yaml", std::ios::trunc);
    config << "version: 0.1\nlint:\n  definitions:\n";
    std::string enabled;
    for (int i = 0; i < linters; ++i) {
      config << "    - name: l" << i << "\n      files: ["
             << kTypes[i % std::size(kTypes)] << "]\n"
             << "      commands:\n        - {name: lint, output: pass_fail,"
                " run: x, success_codes: [0, 1]}\n";
      enabled += (i ? ", l" : "l") + std::to_string(i);
    }
    config << "  enabled: [" << enabled << "]\n";
    config.close();
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo(), dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
    return std::make_unique<LintContext>(*app_, SessionType::kCli, std::nullopt,
                                         false, std::vector<std::string>{});
  }

  const std::vector<base::RelativePath>& paths() const { return paths_; }

  void RemoveFiles() { dir_.Cleanup(); }

 private:
  fs::path repo() const { return dir_.path() / "repo"; }

  base::AutoDeleteDir dir_;
  std::vector<base::RelativePath> paths_;
  std::unique_ptr<context::AppContext> app_;
};

Repository& Repo() {
  // Never destroyed (its context outlives the loggers), but its files go at
  // exit: they would pile up in the user's temporary root, run after run.
  static Repository* repository = [] {
    auto* made = new Repository();
    std::atexit([] { Repo().RemoveFiles(); });
    return made;
  }();
  return *repository;
}

// Arguments: the number of linters; 1 to skip the file checks.
void BM_GetLintersFor(benchmark::State& state) {
  Repository& repository = Repo();
  std::unique_ptr<LintContext> context =
      repository.Context(static_cast<int>(state.range(0)));
  LinterQueryOptions options{.skip_file_checks = state.range(1) == 1,
                             .exclude_lfs = true,
                             .enabled_only = true,
                             .session_type = SessionType::kCli};
  size_t results = 0;
  for (auto _ : state) {
    results = context->GetLintersFor(repository.paths(), options).size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["results"] = static_cast<double>(results);
  state.counters["per_path"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPaths,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetLintersFor)
    ->ArgNames({"linters", "skip_checks"})
    ->Args({5, 1})
    ->Args({30, 1})
    ->Args({30, 0})
    ->Unit(benchmark::kMillisecond);

// The same through a caller's seen set, as a scan in several steps makes
// it: every target is also copied into the set.
void BM_GetLintersForWithSeenSet(benchmark::State& state) {
  Repository& repository = Repo();
  std::unique_ptr<LintContext> context =
      repository.Context(static_cast<int>(state.range(0)));
  LinterQueryOptions options{.skip_file_checks = true,
                             .exclude_lfs = true,
                             .enabled_only = true,
                             .session_type = SessionType::kCli};
  size_t results = 0;
  for (auto _ : state) {
    SeenTargets seen;
    results = context->GetLintersFor(repository.paths(), seen, options).size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(BM_GetLintersForWithSeenSet)
    ->ArgNames({"linters"})
    ->Arg(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
